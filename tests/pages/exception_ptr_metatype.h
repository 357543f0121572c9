// The session error that handle_client_error takes, as a Qt meta-type.
#pragma once

#include <QMetaType>
#include <exception>

Q_DECLARE_METATYPE(std::exception_ptr)
