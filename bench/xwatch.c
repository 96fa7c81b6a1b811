/* Waits until a page has painted on the X screen and prints when, as CLOCK_MONOTONIC nanoseconds.
 * "Painted" is the first frame with more than --pixels pixels whose colour is none of black (the
 * bare root window), white (an unpainted browser window) and the start page's background #0d1111:
 * antialiased text and the page's own colours. The screen is read through shared memory, so a poll
 * costs about a millisecond and the time is that exact.
 *
 *   xwatch [--timeout SECONDS] [--pixels N]     exit 0 when seen, 1 on time-out, 2 on X errors */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int main(int argc, char** argv) {
  double timeout = 30;
  long threshold = 400;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--timeout")) timeout = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--pixels")) threshold = atol(argv[i + 1]);
  }
  Display* d = XOpenDisplay(NULL);
  if (!d || !XShmQueryExtension(d)) {
    fprintf(stderr, "xwatch: no X display with MIT-SHM\n");
    return 2;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XShmSegmentInfo shm;
  XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, NULL, &shm, w, h);
  shm.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(d, &shm);
  shmctl(shm.shmid, IPC_RMID, NULL);

  uint64_t deadline = now_ns() + (uint64_t)(timeout * 1e9);
  int rc = 1;
  while (now_ns() < deadline) {
    if (!XShmGetImage(d, root, img, 0, 0, AllPlanes)) {
      rc = 2;
      break;
    }
    uint64_t at = now_ns();
    long count = 0;
    for (int y = 0; y < h && count <= threshold; y += 1) {
      const uint32_t* row = (const uint32_t*)(img->data + (size_t)y * img->bytes_per_line);
      for (int x = 0; x < w; x++) {
        uint32_t p = row[x] & 0xFFFFFF;
        if (p != 0x000000 && p != 0xFFFFFF && p != 0x0D1111) count++;
      }
    }
    if (count > threshold) {
      printf("%llu\n", (unsigned long long)at);
      rc = 0;
      break;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  return rc;
}
