// The one way Python classes are declared in this module.
//
// A class is a plain C++ record plus a short declaration of what Python sees of it:
//
//   namespace tovik::py {
//   TOVIK_PYCLASS(tovik::FullEdgeRecord, "FullEdge");              // in the class's header
//
//   void PyClass<FullEdgeRecord>::declare(ClassBuilder<FullEdgeRecord>& c) {   // in its .cpp
//     c.name("FullEdge").doc("Full edge representation (src, etype, dst)")
//         .constructor("(src, etype, dst)")            // parameters = the fields, in declared order
//         .field<&FullEdgeRecord::src, kind::NodeId>("src")   // read-only attribute, explicit kind
//         .field<&FullEdgeRecord::etype>("etype")             // kind from the C++ type (u32)
//         .field<&FullEdgeRecord::dst, kind::NodeId>("dst")
//         .repr<&full_edge_repr>()                     // std::string (const FullEdgeRecord&)
//         .equality();                                 // operator==, no hash
//   }
//   }
//
// Option classes use `field_rw` (setter; deleting raises "can't delete attribute"); a constructor
// parameter without an attribute uses `field_hidden`. Methods: `method<&fn>("name($self, a)", doc)`
// with `R fn(const T&, A)`, `static_method<&fn>("name(a)", doc)` with `R fn(A)`; the argument kinds
// follow from the C++ parameter types, the result R is converted the same way (or returned as is
// when it is a PyObject*). Special slots: `truth`, `length`, `iter`, `iterator`.
//
// From it the mechanism makes one heap type "builtins.<name>" on first need (`type_object<T>()`,
// `get_type<T>` for the module's table) and keeps it for the life of the process. Objects hold the
// interpreter header, a borrow state and the record; no instance dict, no weak references, no
// subclassing, immutable type. `wrap(record)` makes a new object owning a record; `new_object<T>()`
// makes one with a default record to fill in place.
//
// Argument handling is shared with classes that write their own method frames (the Database
// class and the module functions): `Signature::parse("Database.add_edge()", "(src, etype, dst)")`
// + `match_args` match positional and keyword arguments with the exact texts of the argument
// errors; the kinds in `kind::` convert Python values (`from_py`, error set and unwrapped on
// failure) and build them (`to_py`, a new reference); `convert_arg` / `convert_args` /
// `parse_args` wrap an exact TypeError as "argument '<name>': ...". Escaping C++ exceptions are
// turned into Python errors by `guarded`.
//
// The mechanism is in one header per job, all under bindings/pyclass/: errors.h (error texts,
// `guarded`), args.h (signatures and argument matching), kinds.h and object_kinds.h (the
// conversions), objects.h (the object layout, borrows, `wrap`, `new_object`), declare.h
// (`TOVIK_PYCLASS`, `ClassBuilder`, the slots it installs), repr.h (representation helpers).
// Users include this header; each piece includes the pieces it builds on.
#pragma once

#include "bindings/pyclass/args.h"
#include "bindings/pyclass/declare.h"
#include "bindings/pyclass/errors.h"
#include "bindings/pyclass/kinds.h"
#include "bindings/pyclass/object_kinds.h"
#include "bindings/pyclass/objects.h"
#include "bindings/pyclass/repr.h"
