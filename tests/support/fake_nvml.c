/* A stand-in for NVIDIA's management library, built as a shared object for the GPU watch's
 * tests. It exports only the five entry points the watch loads. What it reports comes from the
 * environment at each call:
 *   FAKE_NVML_INIT      "fail": nvmlInit_v2 returns an error
 *   FAKE_NVML_DEVICES   comma-separated per-device GPU utilisation; "fail" makes that device's
 *                       utilisation call fail, "nohandle" its handle call. Unset: no devices. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  unsigned int gpu;
  unsigned int memory;
} fake_utilisation;

static int shutdowns;

/* The n-th comma-separated entry of FAKE_NVML_DEVICES into buf; 0 when there is none. */
static int device_entry(unsigned int n, char* buf, size_t size) {
  const char* list = getenv("FAKE_NVML_DEVICES");
  if (!list || !*list) return 0;
  unsigned int i = 0;
  const char* p = list;
  while (i < n) {
    p = strchr(p, ',');
    if (!p) return 0;
    ++p;
    ++i;
  }
  size_t len = strcspn(p, ",");
  if (len >= size) len = size - 1;
  memcpy(buf, p, len);
  buf[len] = 0;
  return 1;
}

int nvmlInit_v2(void) {
  const char* init = getenv("FAKE_NVML_INIT");
  return init && strcmp(init, "fail") == 0 ? 1 : 0;
}

int nvmlShutdown(void) {
  ++shutdowns;
  return 0;
}

int fake_nvml_shutdowns(void) { return shutdowns; }

int nvmlDeviceGetCount_v2(unsigned int* count) {
  char buf[32];
  unsigned int n = 0;
  while (device_entry(n, buf, sizeof buf)) ++n;
  *count = n;
  return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  char buf[32];
  if (!device_entry(index, buf, sizeof buf) || strcmp(buf, "nohandle") == 0) return 2;
  *device = (void*)(uintptr_t)(index + 1);
  return 0;
}

int nvmlDeviceGetUtilizationRates(void* device, fake_utilisation* out) {
  char buf[32];
  const unsigned int index = (unsigned int)((uintptr_t)device - 1);
  if (!device_entry(index, buf, sizeof buf) || strcmp(buf, "fail") == 0) return 3;
  out->gpu = (unsigned int)strtoul(buf, NULL, 10);
  out->memory = 0;
  return 0;
}
