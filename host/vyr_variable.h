/*
 * vyr_variable.h -- the VYR interpreter's variable record and what it holds:
 * type codes, variable flags, array and string descriptors and the value
 * union.
 *
 * These are the records that extension modules, the host runtime and
 * libvyr_gmem's callers exchange; vyr_host.h (the whole extension interface)
 * includes this header, and libvyr_gmem's public header needs nothing else.
 * A structure variable refers to its definition only through a pointer, so
 * the definition itself is left to vyr_host.h.
 *
 * All layouts are those of 64-bit little-endian Linux; the static asserts at
 * the end pin every offset a caller relies on.
 *
 * C-compatible: usable from C and C++.
 */
#ifndef VYR_VARIABLE_H
#define VYR_VARIABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Type codes                                                               */
/* ------------------------------------------------------------------------ */

#define VYR_TYP_UNDEF 0
#define VYR_TYP_BYTE 1
#define VYR_TYP_INT 2
#define VYR_TYP_LONG 3
#define VYR_TYP_FLOAT 4
#define VYR_TYP_DOUBLE 5
#define VYR_TYP_COMPLEX 6
#define VYR_TYP_STRING 7
#define VYR_TYP_STRUCT 8
#define VYR_TYP_DCOMPLEX 9
#define VYR_TYP_PTR 10
#define VYR_TYP_OBJREF 11
#define VYR_TYP_UINT 12
#define VYR_TYP_ULONG 13
#define VYR_TYP_LONG64 14
#define VYR_TYP_ULONG64 15
#define VYR_MAX_TYPE 15

/* ------------------------------------------------------------------------ */
/* Variable flag bits                                                       */
/* ------------------------------------------------------------------------ */

#define VYR_VFLAG_TEMP 0x02   /* a temporary, freed with VYR_Deltmp        */
#define VYR_VFLAG_ARRAY 0x04  /* value.arr points to an array descriptor   */
#define VYR_VFLAG_X10 0x10    /* set with ARRAY on global-memory records    */
#define VYR_VFLAG_STRUCT 0x20 /* a structure (always with ARRAY)           */
#define VYR_VFLAG_X80 0x80    /* set on the UPDATE property before copy-out */

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* Largest number of dimensions of an interpreter array. */
#define VYR_MAX_ARRAY_DIM 8

typedef int64_t VYR_MEMINT;
typedef uint32_t VYR_HVID; /* heap variable identifier */

/* String descriptor, 16 bytes. text may be null when length is 0. */
typedef struct {
  int32_t length; /* characters, without the terminating NUL */
  int16_t kind;   /* the interpreter's string kind */
  int16_t reserved;
  char *text;
} VYR_STRING_DESC;

/* Array descriptor. Element i lies at data + i * eltSize; the first
 * dimension varies fastest. Only dims[0 .. nDims-1] belong to a descriptor:
 * the runtime may place the data right behind the last of them. */
typedef struct {
  VYR_MEMINT eltSize;  /* 0: bytes per element */
  VYR_MEMINT byteSize; /* 8: bytes in the data block */
  VYR_MEMINT count;    /* 16: number of elements */
  char *data;          /* 24: element 0 */
  uint8_t nDims;       /* 32: number of dimensions, at least 1 */
  uint8_t flags;       /* 33: the interpreter's */
  uint8_t reserved[6];
  VYR_MEMINT dims[VYR_MAX_ARRAY_DIM]; /* 40: dimension sizes */
} VYR_ARRAY_DESC;

struct VYR_STRUCTURE_s;

/* Value of a structure variable: data descriptor, then definition. */
typedef struct {
  VYR_ARRAY_DESC *arr;
  struct VYR_STRUCTURE_s *sdef;
} VYR_SREF;

typedef struct {
  float r, i;
} VYR_COMPLEX;

typedef struct {
  double r, i;
} VYR_DCOMPLEX;

/* The 16 bytes of a variable's value. */
typedef union {
  uint8_t c;           /* VYR_TYP_BYTE */
  int16_t i;           /* VYR_TYP_INT */
  uint16_t ui;         /* VYR_TYP_UINT */
  int32_t l;           /* VYR_TYP_LONG */
  uint32_t ul;         /* VYR_TYP_ULONG */
  float f;             /* VYR_TYP_FLOAT */
  double d;            /* VYR_TYP_DOUBLE */
  VYR_COMPLEX cmp;     /* VYR_TYP_COMPLEX */
  VYR_DCOMPLEX dcmp;   /* VYR_TYP_DCOMPLEX */
  VYR_STRING_DESC str; /* VYR_TYP_STRING scalar */
  int64_t l64;         /* VYR_TYP_LONG64 */
  uint64_t ul64;       /* VYR_TYP_ULONG64 */
  VYR_HVID hvid;       /* VYR_TYP_PTR, VYR_TYP_OBJREF */
  VYR_ARRAY_DESC *arr; /* flag VYR_VFLAG_ARRAY */
  VYR_SREF s;          /* flag VYR_VFLAG_STRUCT */
  unsigned char bytes[16];
} VYR_ALLTYPES;

/* The interpreter's variable record, 24 bytes. */
typedef struct {
  uint8_t type;  /* 0: type code */
  uint8_t flags; /* 1: VYR_VFLAG_* bits */
  uint8_t reserved[6];
  VYR_ALLTYPES value; /* 8 */
} VYR_VARIABLE;

typedef VYR_VARIABLE *VYR_VPTR;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define VYR_HOST_STATIC_ASSERT static_assert
#else
#define VYR_HOST_STATIC_ASSERT _Static_assert
#endif

VYR_HOST_STATIC_ASSERT(sizeof(void *) == 8, "64-bit platform required");
VYR_HOST_STATIC_ASSERT(sizeof(VYR_VARIABLE) == 24, "VYR_VARIABLE size");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_VARIABLE, value) == 8, "value offset");
VYR_HOST_STATIC_ASSERT(sizeof(VYR_STRING_DESC) == 16, "VYR_STRING_DESC size");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_STRING_DESC, kind) == 4, "kind offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_STRING_DESC, text) == 8, "text offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_ARRAY_DESC, count) == 16, "count offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_ARRAY_DESC, data) == 24, "data offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_ARRAY_DESC, nDims) == 32, "nDims offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_ARRAY_DESC, dims) == 40, "dims offset");

#endif /* VYR_VARIABLE_H */
