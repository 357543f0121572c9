// Keeps the library non-empty until its first module lands.
namespace quorvel::rtc {
int layer_version() { return 1; }
}  // namespace quorvel::rtc
