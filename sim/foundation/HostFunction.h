// A host function the module may call through a pointer the board hands it (a services-table
// slot, a PPI member): its address, a name for error messages, how many 32-bit stack words its
// cdecl arguments take, and a typed caller that takes those words. An engine that runs the
// module's machine code calls host functions through this record only, so it never calls a host
// address that was not handed out, nor through a function type that is not the function's own.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace sim {

struct HostFunction {
  static constexpr uint32_t kMaxWords = 12;
  using Invoker = uint64_t (*)(void (*fn)(), const uint32_t* words);

  uintptr_t address = 0;
  std::string name;
  uint32_t words = 0;
  Invoker invoke = nullptr;  // calls fn with its arguments taken from `words`; gives EDX:EAX
  void (*fn)() = nullptr;
  // For each stack word that is a typed pointer argument, the size of what it points at; 0 for
  // the other words (void* handles and buffers too). An engine checks and translates those
  // words first.
  uint32_t pointee[kMaxWords] = {};
  // For each of those words, whether the function may write what it points at (an OUT or IN OUT
  // argument): such a pointer must be memory the module owns, never the board's own tables.
  bool writes[kMaxWords] = {};
  // For each of those words, the alignment its type needs. The interfaces take naturally aligned
  // records; a host function reads and writes them as typed objects, so an engine refuses a
  // pointer that is not aligned so.
  uint32_t align[kMaxWords] = {};
};

namespace host_function_internal {

template <typename T>
T FromWords(const uint32_t* words) {
  T value;
  std::memcpy(&value, words, sizeof(T));
  return value;
}

template <typename T>
constexpr uint32_t Words() {
  return static_cast<uint32_t>((sizeof(T) + 3) / 4);
}

template <typename R, typename F, typename... A, size_t... I>
uint64_t InvokeWith(void (*fn)(), const uint32_t* words, std::index_sequence<I...>) {
  constexpr uint32_t sizes[] = {Words<A>()..., 0};
  uint32_t offsets[sizeof...(A) + 1] = {};
  for (size_t i = 1; i <= sizeof...(A); ++i) offsets[i] = offsets[i - 1] + sizes[i - 1];
  auto* typed = reinterpret_cast<F*>(fn);
  if constexpr (std::is_void_v<R>) {
    typed(FromWords<A>(words + offsets[I])...);
    return 0;
  } else {
    const R result = typed(FromWords<A>(words + offsets[I])...);
    uint64_t out = 0;
    std::memcpy(&out, &result, sizeof(R));
    return out;
  }
}

template <typename R, typename F, typename... A>
uint64_t Invoke(void (*fn)(), const uint32_t* words) {
  return InvokeWith<R, F, A...>(fn, words, std::index_sequence_for<A...>{});
}

template <typename T>
constexpr uint32_t PointeeSize() {
  if constexpr (!std::is_pointer_v<T>) {
    return 0;
  } else {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    // void* is a handle or a buffer whose size only the service knows: passed on as it is, for
    // the service to check. A function pointer is never read as data.
    if constexpr (std::is_void_v<P> || std::is_function_v<P>) {
      return 0;
    } else {
      return sizeof(P);
    }
  }
}

// A pointer to non-const data is written; a pointer to a pointer to const data is the PEI
// services pointer's shape, which the functions only read.
template <typename T>
constexpr bool WritesPointee() {
  if constexpr (PointeeSize<T>() == 0) {
    return false;
  } else {
    using P = std::remove_pointer_t<T>;
    if constexpr (std::is_const_v<P>) {
      return false;
    } else if constexpr (std::is_pointer_v<P>) {
      return !std::is_const_v<std::remove_pointer_t<P>>;
    } else {
      return true;
    }
  }
}

template <typename T>
constexpr uint32_t PointeeAlignment() {
  if constexpr (PointeeSize<T>() == 0) {
    return 1;
  } else {
    return alignof(std::remove_pointer_t<T>);
  }
}

template <typename R, typename F, typename... A>
HostFunction Make(F* fn, std::string name) {
  static_assert(((std::is_trivially_copyable_v<A> && sizeof(A) <= 8) && ...),
                "host function arguments are scalars or pointers");
  static_assert(std::is_void_v<R> || (std::is_scalar_v<R> && sizeof(R) <= 8),
                "host function results fit EDX:EAX");
  HostFunction h;
  h.address = reinterpret_cast<uintptr_t>(fn);
  h.name = std::move(name);
  h.words = (0u + ... + Words<A>());
  static_assert((0u + ... + Words<A>()) <= HostFunction::kMaxWords);
  h.invoke = &Invoke<R, F, A...>;
  constexpr uint32_t sizes[] = {Words<A>()..., 0};
  constexpr uint32_t pointees[] = {PointeeSize<A>()..., 0};
  constexpr bool writes[] = {WritesPointee<A>()..., false};
  constexpr uint32_t aligns[] = {PointeeAlignment<A>()..., 1};
  uint32_t at = 0;
  for (size_t i = 0; i < sizeof...(A); ++i) {
    h.pointee[at] = pointees[i];
    h.writes[at] = writes[i];
    h.align[at] = aligns[i];
    at += sizes[i];
  }
  h.fn = reinterpret_cast<void (*)()>(fn);
  return h;
}

}  // namespace host_function_internal

template <typename R, typename... A>
HostFunction MakeHostFunction(R (*fn)(A...), std::string name) {
  return host_function_internal::Make<R, R(A...), A...>(fn, std::move(name));
}
// A variadic function is called with its fixed arguments only.
template <typename R, typename... A>
HostFunction MakeHostFunction(R (*fn)(A..., ...), std::string name) {
  return host_function_internal::Make<R, R(A..., ...), A...>(fn, std::move(name));
}

}  // namespace sim
