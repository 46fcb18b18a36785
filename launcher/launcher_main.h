// The run sequence of both roles, called by the program's entry.
#pragma once

int launcher_main(void);
