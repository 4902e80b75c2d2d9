// Host values: machine words that are either tagged integers or pointers to
// heap blocks.
//
// A tagged integer n is stored as 2n+1, so the low bit tells integers from
// pointers; the unit value is the word 1.  A block is a run of words preceded
// by a header word: bits 0-7 hold the tag, bits 8-9 belong to the collector,
// bits 10 and up hold the size in words.  Blocks with a tag at or above
// No_scan_tag hold raw data the collector does not look into.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

typedef intptr_t intnat;
typedef uintptr_t uintnat;
typedef intnat value;
typedef uintnat header_t;
typedef uintnat mlsize_t;
typedef unsigned int tag_t;
typedef std::atomic<uintnat> atomic_uintnat;

}  // extern "C"

constexpr value Val_long(intnat n) { return static_cast<value>((static_cast<uintnat>(n) << 1) + 1); }
constexpr intnat Long_val(value v) { return v >> 1; }
constexpr value Val_int(int n) { return Val_long(n); }
constexpr int Int_val(value v) { return static_cast<int>(Long_val(v)); }
constexpr value Val_bool(bool b) { return Val_long(b ? 1 : 0); }
constexpr bool Bool_val(value v) { return Long_val(v) != 0; }
constexpr value Val_unit = Val_long(0);
constexpr value Val_false = Val_long(0);
constexpr value Val_true = Val_long(1);

constexpr bool Is_long(value v) { return (v & 1) != 0; }
constexpr bool Is_block(value v) { return (v & 1) == 0; }

// Tags.  Closures keep a raw code pointer in field 0, so the collector scans
// them from field 1.  An exception constructor is an Object_tag block:
// field 0 its name (a string), field 1 a unique id.
constexpr tag_t Closure_tag = 247;
constexpr tag_t Object_tag = 248;
constexpr tag_t No_scan_tag = 251;
constexpr tag_t Abstract_tag = 251;
constexpr tag_t String_tag = 252;
constexpr tag_t Double_tag = 253;
constexpr tag_t Custom_tag = 255;

constexpr int Header_size_shift = 10;
constexpr header_t Make_header(mlsize_t wosize, tag_t tag) {
  return (static_cast<header_t>(wosize) << Header_size_shift) | tag;
}

inline header_t& Hd_val(value v) { return reinterpret_cast<header_t*>(v)[-1]; }
inline mlsize_t Wosize_val(value v) { return Hd_val(v) >> Header_size_shift; }
inline tag_t Tag_val(value v) { return static_cast<tag_t>(Hd_val(v) & 0xFF); }
inline value& Field(value v, mlsize_t i) { return reinterpret_cast<value*>(v)[i]; }
inline value* Op_val(value v) { return reinterpret_cast<value*>(v); }
inline value Val_op(value* p) { return reinterpret_cast<value>(p); }

// Strings: String_tag blocks whose last byte says how many padding bytes
// precede it, so the bytes are always followed by a NUL.
inline char* String_val(value v) { return reinterpret_cast<char*>(v); }
inline const char* Bytes_val(value v) { return reinterpret_cast<const char*>(v); }

// Exception results: what vorn_callback_exn returns when the callee raised.
// Blocks are word-aligned, so bit 1 is free to mark the result.
constexpr value Make_exception_result(value exn) { return exn | 2; }
constexpr bool Is_exception_result(value v) { return (v & 3) == 2; }
constexpr value Extract_exception(value v) { return v & ~static_cast<value>(3); }

extern "C" {

// Closures: the code is called with the closure's environment and the
// argument.  An exception escapes as a C++ exception (see fail.h).
typedef value (*vorn_closure_code)(value env, value arg);

value vorn_alloc_closure(vorn_closure_code code, value env);

// Strings.
value vorn_alloc_string(mlsize_t len);
value vorn_copy_string(const char* s);
mlsize_t vorn_string_length(value s);

// Boxed floats: Double_tag blocks of one word that holds the double's bits.
value vorn_copy_double(double d);

// Lists: the empty list is the tagged integer 0 (the same word as unit); a
// cell is a tag-0 block of two fields, the head and the rest of the list.
// The cell's allocation keeps `head` and `tail` alive and up to date.
value vorn_alloc_cons(value head, value tail);

}  // extern "C"

inline vorn_closure_code Code_val(value clos) { return reinterpret_cast<vorn_closure_code>(Field(clos, 0)); }
inline value& Env_val(value clos) { return Field(clos, 1); }

static_assert(sizeof(double) == sizeof(value), "a boxed float is one word");

inline bool Is_double(value v) { return Is_block(v) && Tag_val(v) == Double_tag; }
inline double Double_val(value v) {
  double d;
  std::memcpy(&d, Op_val(v), sizeof d);
  return d;
}

constexpr value Val_emptylist = Val_long(0);
inline bool Is_cons(value v) { return Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) == 2; }
inline value Head_val(value cell) { return Field(cell, 0); }
inline value Tail_val(value cell) { return Field(cell, 1); }
