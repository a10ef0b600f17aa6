/*
 * Exposes pages of node ids and of edges to Python, along with the iterator that walks a node
 * page. Both pages share one repr template and report their item count as their length. Iterating
 * a node page creates a separate state object, whose index each step moves forward.
 */
#include "bindings/types/results.h"

#include <string>

namespace tovik::py {
namespace {

// Fits a page type that has items, has_more and total; the name is passed in since the two pages
// differ only there.
template <class Page>
std::string page_repr(const char* name, const Page& p) {
  std::string out = std::string(name) + "(count=" + std::to_string(p.items.size()) + ", has_more=" +
                    bool_text(p.has_more) + ", total=";
  append_opt_int(out, p.total);
  out += ")";
  return out;
}

std::string node_page_repr(const NodePageRecord& p) { return page_repr("NodePage", p); }
std::string edge_page_repr(const EdgePageRecord& p) { return page_repr("EdgePage", p); }
// Counts the items on this page, not the total over all pages.
size_t node_page_len(const NodePageRecord& p) { return p.items.size(); }
size_t edge_page_len(const EdgePageRecord& p) { return p.items.size(); }

// A new iterator over a copy of the items taken now.
PyObject* node_page_iter(const NodePageRecord& p) { return wrap(NodePageIteratorState{p.items, 0}); }

PyObject* node_page_next(NodePageIteratorState& it) {
  if (it.index >= it.ids.size()) return nullptr;  // exhausted, and stays so
  // The index moves on before the conversion runs. Ids 7 and 9 come out in turn, and the third
  // call returns null, which ends a Python loop.
  return kind::NodeId::to_py(it.ids[it.index++]);
}

}  // namespace

// With a length and no truth test, an empty page is false in Python, even when has_more is set.
void PyClass<NodePageRecord>::declare(ClassBuilder<NodePageRecord>& c) {
  using R = NodePageRecord;
  c.name("NodePage")
      .doc("Page of node IDs (cursor-based pagination)")
      .constructor("(items, next_cursor=None, has_more=False, total=None)")
      .field<&R::items, kind::List<kind::NodeId>>("items")
      .field<&R::next_cursor>("next_cursor")
      .field<&R::has_more>("has_more")
      .field<&R::total>("total")
      .length<&node_page_len>()
      .iter<&node_page_iter>()
      .repr<&node_page_repr>();
}

// Declares no iterator of its own, unlike NodePage; the edges are reached through items.
void PyClass<EdgePageRecord>::declare(ClassBuilder<EdgePageRecord>& c) {
  using R = EdgePageRecord;
  c.name("EdgePage")
      .doc("Page of edges (cursor-based pagination)")
      .constructor("(items, next_cursor=None, has_more=False, total=None)")
      .field<&R::items>("items")
      .field<&R::next_cursor>("next_cursor")
      .field<&R::has_more>("has_more")
      .field<&R::total>("total")
      .length<&edge_page_len>()
      .repr<&edge_page_repr>();
}

void PyClass<NodePageIteratorState>::declare(ClassBuilder<NodePageIteratorState>& c) {
  c.name("NodePageIterator").doc("Iterator for NodePage").iterator<&node_page_next>();
}

}  // namespace tovik::py
