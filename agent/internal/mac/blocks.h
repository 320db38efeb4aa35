// Completion handlers for the system's Objective-C methods, which take blocks. This code is not
// compiled as Objective-C (GCC builds it too), so a handler is a block literal laid out by hand
// per the Block ABI: the layout clang gives a block with one captured C++ object, made on the
// caller's stack.
//
// Why a stack block: a method that calls its handler later (on another thread) copies it first
// with Block_copy, which for a stack block allocates the heap copy, copies the literal and runs
// our copy helper; the system's Block_release runs our dispose helper and frees it. So the
// handler's state lives exactly as long as the last copy, whatever the callee does with it, and
// the caller's own literal ends with its scope as a compiler-made one does. A global block would
// need state that lives for the whole process; a heap block made here would need this code to
// allocate the way the system's Block_release frees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "mac/binding.h"

namespace remote::darwin {

// Block ABI flags (bits of the literal's flags word) used here.
inline constexpr int32_t kBlockHasCopyDispose = 1 << 25;
inline constexpr int32_t kBlockHasSignature = 1 << 30;

// The descriptor of a block with copy and dispose helpers and a type signature.
struct BlockDescriptor {
  unsigned long reserved;
  unsigned long size;  // of the whole literal, captures included
  void (*copy)(void* dst, const void* src);
  void (*dispose)(const void* block);
  const char* signature;  // Objective-C type encoding of the invoke function
  const char* layout;     // unused: no extended layout flag
};

// The fixed head of every block literal.
struct BlockHeader {
  const void* isa;
  int32_t flags;
  int32_t reserved;
  void (*invoke)();
  const BlockDescriptor* descriptor;
};

// A block taking object arguments (Args are all Id) and returning nothing, made on the caller's
// stack for one call. Its invoke runs `fn` on whatever thread the callee chooses, so `fn` must be
// safe to run there and must not throw. `stackBlockClass` is the bound _NSConcreteStackBlock.
// Neither copied nor moved: the literal's address is what the callee sees.
template <class... Args>
class StackBlock {
  static_assert((std::is_same_v<Args, Id> && ...), "handlers here take objects only");
  static_assert(sizeof...(Args) <= 2, "signatures are spelled out for up to two arguments");

 public:
  using Fn = std::function<void(Args...)>;

  StackBlock(const void* stackBlockClass, Fn fn)
      : literal_{{stackBlockClass, kBlockHasCopyDispose | kBlockHasSignature, 0,
                  reinterpret_cast<void (*)()>(&invoke), &kDescriptor},
                 std::make_shared<Fn>(std::move(fn))} {}
  StackBlock(const StackBlock&) = delete;
  StackBlock& operator=(const StackBlock&) = delete;

  // The block to pass as the handler argument.
  Id get() { return &literal_; }

 private:
  struct Literal {
    BlockHeader header;
    std::shared_ptr<Fn> fn;  // the captured state, shared with every heap copy
  };
  static_assert(std::is_standard_layout_v<Literal>, "the header must start the literal");

  static void invoke(Literal* self, Args... args) { (*self->fn)(args...); }
  // Block_copy has copied the literal's bytes to `dst`; the capture is constructed there anew, as
  // clang's helpers do, over bytes that hold no live object of their own.
  static void copy(void* dst, const void* src) {
    new (&static_cast<Literal*>(dst)->fn) std::shared_ptr<Fn>(static_cast<const Literal*>(src)->fn);
  }
  static void dispose(const void* block) {
    const_cast<Literal*>(static_cast<const Literal*>(block))->fn.~shared_ptr();
  }
  // "v" result, the block itself ("@?") at offset 0, then one object ("@") per 8 bytes.
  static constexpr const char* kSignatures[] = {"v8@?0", "v16@?0@8", "v24@?0@8@16"};
  static inline const BlockDescriptor kDescriptor = {
      0, sizeof(Literal), &copy, &dispose, kSignatures[sizeof...(Args)], nullptr};

  Literal literal_;
};

}  // namespace remote::darwin
