// Text of a value, produced only when a log record is actually written: debug records of
// every packet stay free when debug logging is off.
#pragma once

#include <spdlog/fmt/fmt.h>

#include <string>
#include <utility>

namespace quorvel::rtc {

template <class F>
struct LazyText {
  F make;
};

template <class F>
LazyText<F> lazy(F f) {
  return LazyText<F>{std::move(f)};
}

}  // namespace quorvel::rtc

template <class F>
struct fmt::formatter<quorvel::rtc::LazyText<F>> : fmt::formatter<std::string> {
  auto format(const quorvel::rtc::LazyText<F>& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(text.make(), ctx);
  }
};
