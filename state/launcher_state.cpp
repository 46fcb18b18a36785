#include "state/launcher_state.h"

// Zero-filled at start like every static object, and never freed.
LauncherState launcher_state;
