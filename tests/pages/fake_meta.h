// The fakes' meta-objects, for a comparison with the real classes without pulling both
// headers (each declares the session error meta-type) into one file.
#pragma once

#include <QMetaObject>

namespace quorvel::pages_test {
const QMetaObject& fake_backend_meta_object();
const QMetaObject& fake_credentials_meta_object();
}  // namespace quorvel::pages_test
