// Texts from outside (a service's messages, SDP, candidates, close reasons) as they may be
// logged: one record stays one line and no byte can drive a terminal or cut a log reader.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text with its control characters written as escapes: "\t", "\n", "\r", other C0
// characters and DEL as "\xNN", C1 characters (U+0080 to U+009F) as "\u00NN", and bytes that
// are not UTF-8 as "\xNN". Everything else, backslashes included, stays as it is, so a text
// without control characters comes back unchanged and escaping twice changes nothing more.
std::string escape_control(std::string_view text);

}  // namespace quorvel
