// A walk's user or visitor made of a function, for the tests and fuzzers that walk.
#pragma once

#include <type_traits>
#include <utility>

#include "select/walker.h"

// `f(path, listed)` for each file; its answer, or ENTER when it gives none.
template <typename F>
class FunctionUser final : public WalkUser {
  public:
    explicit FunctionUser(F f) : f_(std::move(f)) {}
    WalkStep file(const char* path, const ListedEntry* listed) override {
        if constexpr (std::is_same_v<decltype(f_(path, listed)), WalkStep>) {
            return f_(path, listed);
        } else {
            f_(path, listed);
            return WalkStep::ENTER;
        }
    }

  private:
    F f_;
};

// `f(base, path, entry, post, depth)` for each path the walk selects.
template <typename F>
class FunctionVisitor final : public WalkVisitor {
  public:
    explicit FunctionVisitor(F f) : f_(std::move(f)) {}
    WalkStep visit(const char* base, const char* path, const FindRecord* entry, bool post,
                   int depth) override {
        return f_(base, path, entry, post, depth);
    }

  private:
    F f_;
};
