// Compiled with the session's include path only: it must not find a backend
// header (the session sees the media ports, never what implements them).
#include "capture/x11/X11ScreenCaptureFactory.h"
