/*
 * vyr_host.h -- the VYR interpreter's extension interface as extension
 * modules and libraries compile against it.
 *
 * Holds the interpreter's records (variables, array and string descriptors,
 * structure definitions, tag records, heap variables), the type codes and
 * variable flags, the record forms a module hands to the interpreter
 * (routine tables, keyword tables, structure tags, messages) and the
 * interpreter operations a module may call.
 *
 * The variable record and what it holds (type codes, flags, array and string
 * descriptors) are in vyr_variable.h, which this header includes.
 *
 * All layouts are those of 64-bit little-endian Linux; the static asserts at
 * the end pin every offset a module relies on.
 *
 * C-compatible: usable from C and C++.
 */
#ifndef VYR_HOST_H
#define VYR_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "vyr_variable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Interpreter records beyond the variable record                           */
/* ------------------------------------------------------------------------ */

/* Identifier record: the interpreter's hashed copy of a name. */
typedef struct VYR_IDENT_s {
  struct VYR_IDENT_s *hash; /* the interpreter's chain */
  char *name;               /* NUL-terminated copy of the name */
  int32_t len;              /* length of name */
  int32_t reserved;
} VYR_IDENT;

/* Tag record of a structure definition, 40 bytes. Only the offset and the
 * type code are a module's to read; the other bytes are the interpreter's
 * (the host runtime fills them with garbage, so that a module that reads
 * them fails its tests). */
typedef struct {
  unsigned char interp0[8];   /* 0: the interpreter's */
  VYR_MEMINT offset;          /* 8: byte offset of the tag in one element */
  uint8_t type;               /* 16: the tag's type code */
  unsigned char interp17[23]; /* 17: the interpreter's */
} VYR_TAGDEF;

/* Structure definition. Tags start at offset 56. The size of one element is
 * not given to modules: they take it from an array's eltSize. Bytes not
 * named here are the interpreter's (garbage in the host runtime). */
typedef struct VYR_STRUCTURE_s {
  VYR_IDENT *id;              /* 0: name identifier, null for anonymous */
  unsigned char interp8[4];   /* 8: the interpreter's */
  int32_t ntags;              /* 12: number of tags */
  unsigned char interp16[24]; /* 16: the interpreter's */
  void *object;               /* 40: object definition of the class, or null */
  unsigned char interp48[8];  /* 48: the interpreter's */
  VYR_TAGDEF tags[1];         /* 56: ntags tag records */
} VYR_STRUCTURE;

typedef VYR_STRUCTURE *VYR_StructDefPtr;

/* Heap variable record. */
typedef struct vyr_heap_variable_s {
  struct vyr_heap_variable_s *hash; /* 0: the interpreter's */
  VYR_HVID hash_id;                 /* 8: heap identifier */
  uint32_t reserved1;               /* 12 */
  uint64_t reserved2;               /* 16 */
  VYR_VARIABLE var;                 /* 24: the heap variable's value */
} vyr_heap_variable;

typedef vyr_heap_variable *VYR_HEAP_VPTR;

/* ------------------------------------------------------------------------ */
/* Record forms a module hands to the interpreter                           */
/* ------------------------------------------------------------------------ */

/* Method routines. argk is the interpreter's keyword list, only ever passed
 * on to VYR_KWProcessByOffset. */
typedef VYR_VARIABLE *(*VYR_SYSFUN_FUNCTION)(int argc, VYR_VARIABLE *argv[], char *argk);
typedef void (*VYR_SYSFUN_PROCEDURE)(int argc, VYR_VARIABLE *argv[], char *argk);
typedef void *VYR_SYSRTN_GENERIC;

/* Routine flag: the routine accepts keywords. */
#define VYR_SYSFUN_KEYWORDS 2

/* One routine of a routine table. The interpreter searches a table by name:
 * its records are sorted by name (ascending, byte by byte), names in upper
 * case; a table that is not is refused (VYR_SysRtnAdd answers 0). */
typedef struct {
  VYR_SYSRTN_GENERIC funct_addr; /* the routine */
  const char *name;              /* "CLASS::METHOD", upper case */
  uint16_t arg_min;              /* least plain arguments (object counts) */
  uint16_t arg_max;              /* greatest plain arguments */
  int32_t flags;                 /* VYR_SYSFUN_KEYWORDS or 0 */
  void *extra;                   /* always null */
} VYR_SYSFUN_DEF2;

/* One tag of a structure tag table; a record with a null name ends it. */
typedef struct {
  const char *name;
  VYR_MEMINT *dims; /* null (scalar) or {nDims, dim1, ...} */
  void *type;       /* type code held in a pointer-sized field */
  unsigned char flags;
} VYR_STRUCT_TAG_DEF;

/* Keyword table flags. */
#define VYR_KW_ZERO 0x4000     /* clear the field when the keyword is absent */
#define VYR_KW_OUT 0x2000      /* output: the field receives the variable */
#define VYR_KW_OUT_ZERO 0x6000 /* output keyword, null when absent */

/* One keyword of a keyword table; sorted by name (ascending, byte by byte,
 * upper case), a null name ends it. The interpreter searches it by name: the
 * host runtime ends the process at the first use of a table that is not so.
 * specified and value hold byte offsets into the method's keyword record
 * (see VYR_KW_OFFSETOF). */
typedef struct {
  const char *keyword; /* upper case */
  uint8_t type;        /* type an input value is converted to; 0 for output */
  uint16_t mask;       /* always 1 */
  uint16_t flags;      /* VYR_KW_* */
  int32_t *specified;  /* offset of a presence field, or null */
  char *value;         /* offset of the receiving field */
} VYR_KW_PAR;

#define VYR_KW_OFFSETOF(record, field) ((char *)offsetof(record, field))
#define VYR_KW_OFFSETOF_SPECIFIED(record, field) ((int32_t *)offsetof(record, field))

/* One message of a message block. */
typedef struct {
  const char *name;
  const char *format;
} VYR_MSG_DEF;

typedef void *VYR_MSG_BLOCK;

/* Error actions. VYR_MSG_LONGJMP raises and never returns. */
#define VYR_MSG_RET 0
#define VYR_MSG_LONGJMP 2

/* Session-reset hook of an object class. */
typedef void (*VYR_OBJ_RESET_FUNC)(vyr_heap_variable *object);

/* ------------------------------------------------------------------------ */
/* Interpreter operations                                                   */
/* ------------------------------------------------------------------------ */

/* Raising, ownership and threads.
 *
 * An operation marked RAISES may leave the caller by the interpreter's error
 * unwinding (a longjmp to its dispatch point) instead of returning: the
 * caller must then hold no lock and have no object with a destructor alive.
 * Every other operation returns; a failure is its null (or 0) result.
 * OWNS says who owns what the operation returns.
 *
 * Threads: the interpreter's thread may call every operation. A module's
 * worker threads may call only these, never one that RAISES:
 *   under the module's own mutex (one worker at a time; the interpreter
 *   does not lock them, and the host runtime aborts when two threads are
 *   inside them at once):
 *     VYR_GettmpInt, VYR_MakeTempVector, VYR_MakeTempArray,
 *     VYR_MakeTempStructVector, VYR_GetScratch, VYR_Deltmp, VYR_TypeSizeFunc,
 *     VYR_MakeStruct, VYR_HeapVarNew (action 0), VYR_HeapVarDelete
 *     (action 0);
 *   with or without it (the interpreter locks them itself):
 *     VYR_StrStore, VYR_HeapVarHashFind, VYR_StructTagIdentHash.
 * A raise on any thread but the one that called the routine aborts.
 *
 * Operation                  RAISES                       OWNS the result
 * VYR_SysRtnAdd              no (0 on failure)            -
 * VYR_MessageDefineBlock     no (null on failure)         interpreter
 * VYR_MessageFromBlock       with action 2 (never returns) -
 * VYR_MessageVE_STRUC_REQ    with action 2 (never returns) -
 * VYR_MakeStructInternal,
 * VYR_MakeStruct             no (null on failure)         interpreter: a named
 *                                                         one for good, an
 *                                                         anonymous one while a
 *                                                         variable holds it
 * VYR_ObjInsertDef           no (null on failure)         interpreter
 * VYR_ObjSetSessionResetFunc no                           -
 * VYR_ObjGetInstanceData     with action 2, for a bad     the object
 *                            object (else null)
 * VYR_StructTagIdentHash     no (null on failure)         interpreter (for good)
 * VYR_GettmpInt              no (null on failure)         caller: a temporary
 * VYR_MakeTempVector,
 * VYR_MakeTempArray,
 * VYR_MakeTempStructVector   no (null on failure)         caller: a temporary
 * VYR_GetScratch             no (null on failure)         the temporary in *out
 * VYR_StoreScalar            yes: bad type, no memory     -
 * VYR_VarCopy                yes: no memory               destination's owner;
 *                                                         a temporary source is
 *                                                         used up
 * VYR_Deltmp, VYR_Delvar     no                           -
 * VYR_VarTypeConvert         yes: undefined, structure,   caller, when a new
 *                            pointer, no memory           temporary (else the
 *                                                         argument itself)
 * VYR_VarGetData             yes: undefined               the variable (data)
 * VYR_LongScalar             yes: not a numeric scalar    -
 * VYR_TypeSizeFunc           no                           -
 * VYR_VarGet1EltStringDesc   yes: not a one-element       the variable
 *                            string
 * VYR_HeapVarNew             with action 2, on failure    interpreter code (a
 *                            (else null)                  temporary value is
 *                                                         used up)
 * VYR_HeapVarHashFind        no (null when none)          interpreter code
 * VYR_HeapVarDelete          with action 2, for an id     -
 *                            that names nothing
 * VYR_StrStore               no (see below)               the descriptor's owner
 * VYR_StrDelete              no                           -
 * VYR_KWProcessByOffset      yes: unknown, ambiguous or   keyword temporaries:
 *                            repeated keyword, a value    freed by VYR_KWFree
 *                            that is not a scalar or      (nothing promises that
 *                            cannot be converted          the interpreter frees
 *                                                         them when a call
 *                                                         raises)
 * VYR_KWFree                 no                           -
 *
 * The host runtime stand-in throws std::bad_alloc from VYR_StrStore when
 * memory runs out (it has no answer that is not a raise); a module's
 * routine boundary turns that into its own fatal error.
 */

/* Registration and messages. */
int VYR_SysRtnAdd(VYR_SYSFUN_DEF2 *defs, int is_function, int count);
VYR_MSG_BLOCK VYR_MessageDefineBlock(const char *name, int count, VYR_MSG_DEF *defs);
void VYR_MessageFromBlock(VYR_MSG_BLOCK block, int code, int action, ...);
void VYR_MessageVE_STRUC_REQ(VYR_VARIABLE *var, int action);

/* Structures and objects. */
VYR_StructDefPtr VYR_MakeStructInternal(const char *name, int flags, VYR_STRUCT_TAG_DEF *tags,
                                        int kind);
VYR_StructDefPtr VYR_MakeStruct(const char *name, VYR_STRUCT_TAG_DEF *tags);
void *VYR_ObjInsertDef(VYR_IDENT *name, int a, int b, int c, int d);
void VYR_ObjSetSessionResetFunc(VYR_StructDefPtr def, VYR_OBJ_RESET_FUNC hook);
void *VYR_ObjGetInstanceData(VYR_VARIABLE *object, int flags, const char *class_name,
                             int msg_action);
VYR_IDENT *VYR_StructTagIdentHash(const char *name, int flags);

/* Variables. */
VYR_VARIABLE *VYR_GettmpInt(int16_t value);
char *VYR_MakeTempVector(int type, VYR_MEMINT count, int init, VYR_VARIABLE **out);
char *VYR_MakeTempArray(int type, int n_dims, VYR_MEMINT dims[], int init, VYR_VARIABLE **out);
char *VYR_MakeTempStructVector(VYR_StructDefPtr sdef, VYR_MEMINT count, VYR_VARIABLE **out,
                               int zero);
char *VYR_GetScratch(VYR_VARIABLE **out, VYR_MEMINT count, VYR_MEMINT elt_size);
void VYR_StoreScalar(VYR_VARIABLE *dest, int type, VYR_ALLTYPES *value);
void VYR_VarCopy(VYR_VARIABLE *src, VYR_VARIABLE *dst);
void VYR_Deltmp(VYR_VARIABLE *var);
void VYR_Delvar(VYR_VARIABLE *var);
VYR_VARIABLE *VYR_VarTypeConvert(VYR_VARIABLE *var, int type);
void VYR_VarGetData(VYR_VARIABLE *var, VYR_MEMINT *count, char **data, int ensure_simple);
int32_t VYR_LongScalar(VYR_VARIABLE *var);
int VYR_TypeSizeFunc(int type);
VYR_STRING_DESC *VYR_VarGet1EltStringDesc(VYR_VARIABLE *var, char *id, int contiguous);

/* Heap, strings, keywords. */
vyr_heap_variable *VYR_HeapVarNew(int type, VYR_VARIABLE *value, int flags, int msg_action);
vyr_heap_variable *VYR_HeapVarHashFind(VYR_HVID id);
void VYR_HeapVarDelete(VYR_HVID id, int flags, int msg_action);
void VYR_StrStore(VYR_STRING_DESC *s, const char *text);
void VYR_StrDelete(VYR_STRING_DESC *s, VYR_MEMINT count);
int VYR_KWProcessByOffset(int argc, VYR_VARIABLE *argv[], char *argk, VYR_KW_PAR *kw_list,
                          VYR_VARIABLE *plain_args[], int mask, void *base);
void VYR_KWFree(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */

VYR_HOST_STATIC_ASSERT(offsetof(VYR_STRUCTURE, ntags) == 12, "ntags offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_STRUCTURE, object) == 40, "object offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_STRUCTURE, tags) == 56, "tags offset");
VYR_HOST_STATIC_ASSERT(sizeof(VYR_TAGDEF) == 40, "tag record size");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_TAGDEF, offset) == 8, "tag offset");
VYR_HOST_STATIC_ASSERT(offsetof(VYR_TAGDEF, type) == 16, "tag type offset");
VYR_HOST_STATIC_ASSERT(offsetof(vyr_heap_variable, hash_id) == 8, "hash_id");
VYR_HOST_STATIC_ASSERT(offsetof(vyr_heap_variable, var) == 24, "heap var");
VYR_HOST_STATIC_ASSERT(sizeof(VYR_STRUCT_TAG_DEF) == 32, "tag def size");

#endif /* VYR_HOST_H */
