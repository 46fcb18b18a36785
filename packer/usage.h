// The packer's usage text, as --help prints it and a call without arguments shows it.
#pragma once

extern const char USAGE[];
