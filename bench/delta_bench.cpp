// Cost of one rolled-back transaction on a large delta: the undo journal against a deep copy taken at
// begin and put back at rollback. Reports the time of one begin + one write + rollback cycle for
// each, and their ratio, measured in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/cpp/delta_test_key.h"
#include "engine/common/delta.h"

using namespace tovik;
using tovik::testing::kDeltaKey;
using Clock = std::chrono::steady_clock;

namespace {

constexpr NodeId kNodes = 100000;

DeltaState build() {
  DeltaState d;
  for (NodeId id = 1; id <= kNodes; ++id) {
    d.create_node(kDeltaKey, id, "key-" + std::to_string(id));
    d.set_node_prop(kDeltaKey, id, 1, PropValue::integer(static_cast<int64_t>(id)));
    d.add_node_label(kDeltaKey, id, 1);
    if (id > 1) d.add_edge(kDeltaKey, id - 1, 1, id);
  }
  return d;
}

template <class F>
double ns_per_cycle(int cycles, F&& cycle) {
  const auto t0 = Clock::now();
  for (int i = 0; i < cycles; ++i) cycle(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / cycles;
}

}  // namespace

int main() {
  DeltaState d = build();
  const DeltaState reference = d;

  const double copy_ns = ns_per_cycle(20, [&](int i) {
    DeltaState saved = d;  // begin
    d.set_node_prop(kDeltaKey, 1 + static_cast<NodeId>(i), 2, PropValue::integer(i));
    d = std::move(saved);  // rollback
  });
  const double undo_ns = ns_per_cycle(200000, [&](int i) {
    d.begin_undo();
    d.set_node_prop(kDeltaKey, 1 + static_cast<NodeId>(i % kNodes), 2, PropValue::integer(i));
    d.rollback_undo();
  });
  // A write that moves a whole node record into the journal and back.
  const double undo_delete_ns = ns_per_cycle(200000, [&](int i) {
    d.begin_undo();
    d.delete_node(kDeltaKey, 2 + static_cast<NodeId>(i % (kNodes - 2)));
    d.rollback_undo();
  });

  if (!(d == reference)) {
    std::fprintf(stderr, "rollback did not restore the delta\n");
    return 1;
  }
  std::printf("delta with %llu nodes (keys, a property, a label, %llu edges)\n",
              static_cast<unsigned long long>(kNodes), static_cast<unsigned long long>(kNodes - 1));
  std::printf("begin + set_node_prop + rollback, deep copy : %12.0f ns\n", copy_ns);
  std::printf("begin + set_node_prop + rollback, undo log  : %12.0f ns  (copy/undo = %.0fx)\n", undo_ns,
              copy_ns / undo_ns);
  std::printf("begin + delete_node   + rollback, undo log  : %12.0f ns  (copy/undo = %.0fx)\n", undo_delete_ns,
              copy_ns / undo_delete_ns);
  return 0;
}
