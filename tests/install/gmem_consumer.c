/* A program of a libvyr_gmem user, built against an installed copy of the
 * library (through pkg-config or find_package) from outside the source tree.
 * It maps the segment named on its command line, writes a 2 x 3 array of
 * doubles into it, reads it back as the library's record and checks the
 * type, shape and every value; then it destroys the segment.
 * Exit status 0 when everything read back as written. */
#include <stdio.h>
#include <string.h>
#include <vyr_gmem.h>

static int fail(const char *what) {
  fprintf(stderr, "gmem_consumer: %s: %s\n", what, VYR_GMEM_GetLastError());
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gmem_consumer SEGMENT\n");
    return 2;
  }
  const char *name = argv[1];
  double values[6] = {1.5, -2.25, 3.0e10, 0.0, 42.0, -7.125};

  VYR_ARRAY_DESC desc;
  memset(&desc, 0, sizeof desc);
  desc.eltSize = sizeof(double);
  desc.byteSize = sizeof values;
  desc.count = 6;
  desc.data = (char *)values;
  desc.nDims = 2;
  desc.dims[0] = 3;
  desc.dims[1] = 2;
  VYR_VARIABLE var;
  memset(&var, 0, sizeof var);
  var.type = VYR_TYP_DOUBLE;
  var.flags = VYR_VFLAG_ARRAY;
  var.value.arr = &desc;

  if (VYR_GMEM_Initialize(NULL) != 0) return fail("initialize");
  if (VYR_GMEM_MapSegment(name, 4096, 0, 0) != 0) return fail("map");
  VYR_GMEM_ERROR_STATE state;
  if (VYR_GMEM_WriteVar(name, &var, 0, 0, &state) != 0 || state.status != GMEM_SUCCESS)
    return fail("write");
  /* The reader must not see the writer's buffer: change it after the write. */
  values[1] = 99.0;

  VYR_VARIABLE *got = VYR_GMEM_ReadVar(name, 0, &state);
  if (got == NULL || state.status != GMEM_SUCCESS) return fail("read");
  const double want[6] = {1.5, -2.25, 3.0e10, 0.0, 42.0, -7.125};
  int bad = got->type != VYR_TYP_DOUBLE || (got->flags & VYR_VFLAG_ARRAY) == 0 ||
            got->value.arr == NULL || got->value.arr->count != 6 || got->value.arr->nDims != 2 ||
            got->value.arr->dims[0] != 3 || got->value.arr->dims[1] != 2;
  if (!bad) {
    const double *data = (const double *)got->value.arr->data;
    for (int i = 0; i < 6; ++i) {
      if (data[i] != want[i]) {
        fprintf(stderr, "gmem_consumer: element %d read %g, wrote %g\n", i, data[i], want[i]);
        bad = 1;
      }
    }
  } else {
    fprintf(stderr, "gmem_consumer: record read back has the wrong type or shape\n");
  }

  if (VYR_GMEM_UnmapSegment(name, 1) != 0) return fail("unmap");
  VYR_GMEM_Release();
  if (bad) return 1;
  printf("read back 6 doubles from %s\n", name);
  return 0;
}
