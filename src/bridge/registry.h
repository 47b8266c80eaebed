#pragma once
// The service registry: "Service.Method" -> handler. A handler gets the JSON array of
// positional arguments; typed registration decodes each argument into the declared type and
// rejects a call with the wrong count or an undecodable argument before the operation runs.
// Operations returning core::Status / core::Result<T> reject with the error's whole text;
// operations returning a plain value (or void) always resolve.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/error_codes.h"

namespace bridge {

using json = nlohmann::json;
using Handler = std::function<core::Result<json>(const json& args)>;

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, core::Error>> : std::true_type {};

// Converts a JSON number to the integral type D only when its value fits: signed, unsigned
// and floating JSON numbers alike (a float must be finite and whole). Never wraps.
template <typename D>
D IntegralFromJson(const json& v) {
  using L = std::numeric_limits<D>;
  auto out_of_range = [&]() {
    return std::out_of_range(fmt::format("数值超出范围 ({}..{}): {}", +L::min(), +L::max(),
                                         v.dump(-1, ' ', false, json::error_handler_t::replace)));
  };
  // (std::in_range would do, but it refuses the character types.)
  const auto max = static_cast<uint64_t>(L::max());
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > max) throw out_of_range();
    return static_cast<D>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0 ? i < static_cast<int64_t>(L::min()) : static_cast<uint64_t>(i) > max) {
      throw out_of_range();
    }
    return static_cast<D>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) throw std::invalid_argument("not an integer");
    // D holds exactly the whole numbers in [min, 2^digits): both ends are powers of two (or
    // zero), so the comparison with a double is exact.
    const double upper = std::ldexp(1.0, L::digits);
    const double lower = L::is_signed ? -upper : 0.0;
    if (d < lower || d >= upper) throw out_of_range();
    return static_cast<D>(d);
  }
  throw std::invalid_argument("not an integer");
}

// Decodes one argument; numbers must fit the declared type, null gives the default value.
template <typename T>
core::Result<T> DecodeArg(const json& v, size_t index) {
  using D = std::decay_t<T>;
  if (v.is_null()) return D{};
  try {
    if constexpr (std::is_same_v<D, bool>) {
      if (!v.is_boolean()) throw std::invalid_argument("not a boolean");
      return v.get<bool>();
    } else if constexpr (std::is_integral_v<D>) {
      return IntegralFromJson<D>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      if (!v.is_number()) throw std::invalid_argument("not a number");
      if constexpr (sizeof(D) < sizeof(double)) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<D>::max())) {
          throw std::out_of_range(fmt::format("数值超出范围: {}", v.dump()));
        }
      }
      return v.get<D>();
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (!v.is_string()) throw std::invalid_argument("not a string");
      return v.get<std::string>();
    } else {
      return v.get<D>();
    }
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("参数 {} 无法解析: {}", index + 1, e.what()));
  }
}

template <typename R>
core::Result<json> ToJsonResult(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      return json(nullptr);
    } else {
      return json(std::move(*r));
    }
  } else {
    return json(std::forward<R>(r));
  }
}

template <typename F, typename R, typename... Args, size_t... I>
Handler MakeHandler(F fn, std::index_sequence<I...>) {
  return [fn = std::move(fn)](const json& args) -> core::Result<json> {
    if (!args.is_array())
      return core::Fail(core::Error("参数必须是数组").WithCode(core::error_codes::kBadArgument));
    if (args.size() != sizeof...(Args)) {
      return core::Fail(core::Error(fmt::format("参数个数不符: 需要 {} 个, 收到 {} 个",
                                                sizeof...(Args), args.size()))
                            .WithCode(core::error_codes::kBadArgument));
    }
    std::tuple<core::Result<std::decay_t<Args>>...> decoded{
        DecodeArg<std::decay_t<Args>>(args[I], I)...};
    core::Error first;
    bool bad = false;
    (([&] {
       if (!bad && !std::get<I>(decoded)) {
         bad = true;
         first = std::get<I>(decoded).error();
       }
     }()),
     ...);
    if (bad) return std::unexpected(std::move(first).WithCode(core::error_codes::kBadArgument));
    if constexpr (std::is_void_v<R>) {
      fn(std::move(*std::get<I>(decoded))...);
      return json(nullptr);
    } else {
      return ToJsonResult(fn(std::move(*std::get<I>(decoded))...));
    }
  };
}

template <typename F, typename R, typename... Args>
Handler Make(F fn, std::function<R(Args...)>*) {
  return MakeHandler<F, R, Args...>(std::move(fn), std::index_sequence_for<Args...>{});
}

}  // namespace detail

// The cancellation context of the bound call running on this thread (it ends when the
// application quits); a background context outside a bound call. Handlers pass it down to
// whatever may block: a model request, a transfer, a wait for the user's consent.
const core::Context& CurrentCallContext();

class Registry {
 public:
  // Registers a raw handler under "Service.Method". A name registered twice is a wiring
  // mistake: the second registration is refused (false, and an error record).
  bool AddRaw(const std::string& name, Handler h);

  // Registers a typed callable: arguments are decoded from the positional JSON array.
  template <typename F>
  bool Add(const std::string& name, F fn) {
    using Sig = decltype(std::function{fn});
    return AddRaw(name, detail::Make(std::move(fn), static_cast<Sig*>(nullptr)));
  }

  // Runs the named operation; unknown names are rejected with a clear text (code
  // "unknown_method"). ctx, when given, is the call's cancellation context: it ends when the
  // application quits, and the handler finds it through CurrentCallContext().
  core::Result<json> Call(const std::string& name, const json& args,
                          const core::Context* ctx = nullptr) const;
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;  // guards handlers_
  std::map<std::string, Handler> handlers_;
};

}  // namespace bridge
