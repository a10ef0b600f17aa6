// AnyEngine: the one type that holds either engine, for a caller that may be given both (the
// Python binding, nothing else). Its only access is `visit` with one generic callable, so a caller
// cannot branch on the layout: what differs between the layouts is the engines' own answer.
#pragma once

#include <concepts>
#include <memory>
#include <utility>
#include <variant>

#include "engine/common/engine.h"
#include "engine/multi_file/db.h"
#include "engine/single_file/db.h"

namespace tovik {

class AnyEngine {
 public:
  explicit AnyEngine(std::unique_ptr<SingleFileDb> db) : engine_(std::move(db)) {}
  explicit AnyEngine(std::unique_ptr<MultiFileDb> db) : engine_(std::move(db)) {}

  // Calls `f` with the engine; `f` returns the same type for both.
  template <class F>
    requires std::invocable<F&, SingleFileDb&> && std::invocable<F&, MultiFileDb&>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& engine) -> decltype(auto) { return f(*engine); }, engine_);
  }

  // Gives up the engine without running its destructor (a forked child's copy of the parent's
  // engine: its mapping, descriptors, lock and collector thread belong to the parent).
  void abandon() {
    std::visit([](auto& engine) { (void)engine.release(); }, engine_);
  }

 private:
  std::variant<std::unique_ptr<SingleFileDb>, std::unique_ptr<MultiFileDb>> engine_;
};

}  // namespace tovik
