/* gmem_peer -- the interpreter's side of the Python tests, in C through
 * libvyr_gmem (the interpreter keeps its variables the same way).
 *
 *   gmem_peer write NAME   stores a 3 x 2 double array holding 1 ... 6
 *   gmem_peer check NAME   expects a 4 x 3 long array holding 0, 10, ... 110
 *                          and writes back that array doubled
 *   gmem_peer rewrite NAME SECONDS
 *                          rewrites a 512 x 256 double array for that long,
 *                          write k holding k in every element, with a pause
 *                          of 0.2 ms after each write
 * Exit status 0 when all went as expected, else 1 with a message. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vyr_gmem.h"

/* Writes a d0 x d1 array of the given type (d0 varies fastest). */
static int write_array(const char *name, int type, void *data, int eltSize, long d0, long d1) {
  VYR_ARRAY_DESC desc;
  memset(&desc, 0, sizeof desc);
  desc.eltSize = eltSize;
  desc.count = d0 * d1;
  desc.byteSize = eltSize * d0 * d1;
  desc.data = (char *)data;
  desc.nDims = 2;
  desc.dims[0] = d0;
  desc.dims[1] = d1;
  VYR_VARIABLE var;
  memset(&var, 0, sizeof var);
  var.type = (unsigned char)type;
  var.flags = VYR_VFLAG_ARRAY;
  var.value.arr = &desc;
  return VYR_GMEM_WriteVar(name, &var, 0, 0, NULL);
}

static int fail(const char *what) {
  fprintf(stderr, "gmem_peer: %s: %s\n", what, VYR_GMEM_GetLastError());
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: gmem_peer write|check NAME | rewrite NAME SECONDS\n");
    return 1;
  }
  const char *name = argv[2];
  if (VYR_GMEM_Initialize(NULL) != 0) return fail("initialize");
  if (VYR_GMEM_MapSegment(name, strcmp(argv[1], "rewrite") == 0 ? 512 * 256 * 8 : 4096, 0, 0) != 0)
    return fail("map");
  int status = 0;
  if (strcmp(argv[1], "write") == 0) {
    double data[6] = {1, 2, 3, 4, 5, 6};
    if (write_array(name, VYR_TYP_DOUBLE, data, sizeof(double), 3, 2) != 0) status = fail("write");
  } else if (strcmp(argv[1], "rewrite") == 0) {
    static double data[512 * 256];
    const time_t until = time(NULL) + (argc > 3 ? atoi(argv[3]) : 1);
    for (double k = 1; time(NULL) < until && status == 0; ++k) {
      for (int i = 0; i < 512 * 256; ++i) data[i] = k;
      if (write_array(name, VYR_TYP_DOUBLE, data, sizeof(double), 512, 256) != 0)
        status = fail("rewrite");
      const struct timespec pause = {0, 200000};
      nanosleep(&pause, NULL);
    }
  } else {
    VYR_GMEM_ERROR_STATE state;
    VYR_VARIABLE *v = VYR_GMEM_ReadVar(name, 0, &state);
    if (!v || state.status != 0) {
      status = fail("read");
    } else if (v->type != VYR_TYP_LONG || !(v->flags & VYR_VFLAG_ARRAY) ||
               v->value.arr->nDims != 2 || v->value.arr->dims[0] != 4 ||
               v->value.arr->dims[1] != 3) {
      fprintf(stderr, "gmem_peer: not a 4 x 3 long array (type %d)\n", v->type);
      status = 1;
    } else {
      const int *values = (const int *)v->value.arr->data;
      int doubled[12];
      for (int i = 0; i < 12 && status == 0; ++i) {
        if (values[i] != 10 * i) {
          fprintf(stderr, "gmem_peer: element %d is %d, not %d\n", i, values[i], 10 * i);
          status = 1;
        }
        doubled[i] = 2 * values[i];
      }
      if (status == 0 && write_array(name, VYR_TYP_LONG, doubled, sizeof(int), 4, 3) != 0)
        status = fail("write back");
    }
  }
  VYR_GMEM_UnmapSegment(name, 0);
  VYR_GMEM_Release();
  return status;
}
