// The registry of what the layouts do differently (tests/layout_differences.json, which the Python
// tests read too): one entry per difference, with its value on each layout ("file", "dir",
// "mvcc"), the reads it concerns and its reason. A differential test tolerates a difference only
// through its entry; a difference without one is not tolerated anywhere.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tovik::testing {

class LayoutDifferences {
 public:
  // The registry, read once; a file that cannot be read fails the test that asks and tolerates
  // nothing.
  static const LayoutDifferences& get() {
    static const LayoutDifferences registry(TOVIK_LAYOUT_DIFFERENCES);
    EXPECT_TRUE(registry.error_.empty()) << registry.error_;
    return registry;
  }

  // Whether the entry's value on the layout is true.
  bool holds(std::string_view id, std::string_view layout) const { return value(id, layout) == "true"; }
  // Whether two layouts part on the entry (its values differ); not where there is no entry.
  bool parts(std::string_view id, std::string_view a, std::string_view b) const {
    return value(id, a) != value(id, b);
  }
  // Whether any two layouts part on the entry.
  bool differs(std::string_view id) const {
    for (const char* layout : kLayouts) {
      if (parts(id, kLayouts[0], layout)) return true;
    }
    return false;
  }
  bool has(std::string_view id) const { return values_.count(std::string(id)) != 0; }

  static constexpr const char* kLayouts[] = {"file", "dir", "mvcc"};

 private:
  explicit LayoutDifferences(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      error_ = std::string("cannot read ") + path;
      return;
    }
    auto root = json::parse(text.str());
    if (!root.ok()) {
      error_ = std::string(path) + ": " + root.error().display();
      return;
    }
    const json::Value* entries = root->find("differences");
    if (!entries || entries->kind() != json::ValueKind::Array) {
      error_ = std::string(path) + ": no `differences` array";
      return;
    }
    for (const json::Value& entry : entries->items()) {
      const json::Value* id = entry.find("id");
      const json::Value* values = entry.find("values");
      if (!id || id->kind() != json::ValueKind::String || !values || values->kind() != json::ValueKind::Object) {
        error_ = std::string(path) + ": an entry without `id` or `values`";
        return;
      }
      auto& mine = values_[id->as_string()];
      for (const char* layout : kLayouts) {
        const json::Value* v = values->find(layout);
        if (!v) {
          error_ = std::string(path) + ": " + id->as_string() + " has no value for " + layout;
          return;
        }
        std::string text;
        json::Writer writer(text);
        writer.value(*v);
        mine[layout] = text;
      }
    }
  }

  // The value as JSON text; empty where there is no entry.
  std::string value(std::string_view id, std::string_view layout) const {
    auto entry = values_.find(std::string(id));
    if (entry == values_.end()) return "";
    auto v = entry->second.find(std::string(layout));
    return v == entry->second.end() ? "" : v->second;
  }

  std::map<std::string, std::map<std::string, std::string>> values_;
  std::string error_;
};

}  // namespace tovik::testing
