// The build-time texts of the launcher image and of the ready runner are fixed-capacity
// slots that the packer fills in each packed executable. A slot holds UTF-16 text ending
// in NUL, the rest zero; the image as linked holds a marker in each slot, by which the
// packer finds it (it must occur exactly once). Shared by the images and the packer, so
// no Windows types.
#pragma once

// Slot capacities in UTF-16 units, the terminating NUL included.
#define ONEFILE_COMPANY_SLOT_UNITS 256
#define ONEFILE_PRODUCT_SLOT_UNITS 256
#define ONEFILE_VERSION_SLOT_UNITS 32
#define ONEFILE_TARGET_SPEC_SLOT_UNITS 512
#define ONEFILE_DATA_ID_SLOT_UNITS 48
// The program that the launcher image, and the ready runner, start (--main NAME.exe),
// relative to the application's folder; empty in a launcher image whose main module is a DLL.
#define ONEFILE_PROGRAM_SLOT_UNITS 1024
// The fixed arguments that go before the user's on the program's command line
// (--main-args), with ONEFILE_APP_DIR_PLACEHOLDER standing for the extracted folder;
// empty when there are none.
#define ONEFILE_PROGRAM_ARGS_SLOT_UNITS 4096

#define ONEFILE_COMPANY_SLOT_MARKER "\x01onefile slot:company"
#define ONEFILE_PRODUCT_SLOT_MARKER "\x01onefile slot:product"
#define ONEFILE_VERSION_SLOT_MARKER "\x01onefile slot:version"
#define ONEFILE_TARGET_SPEC_SLOT_MARKER "\x01onefile slot:target directory spec"
#define ONEFILE_DATA_ID_SLOT_MARKER "\x01onefile slot:attached data id"
#define ONEFILE_PROGRAM_SLOT_MARKER "\x01onefile slot:program"
#define ONEFILE_PROGRAM_ARGS_SLOT_MARKER "\x01onefile slot:fixed arguments"

// The one placeholder of the fixed arguments: the folder the application was extracted
// to, without a trailing backslash.
#define ONEFILE_APP_DIR_PLACEHOLDER "{APP_DIR}"

// The target directory when the packer is given none: a fresh directory for every run.
#define ONEFILE_DEFAULT_TARGET_SPEC "{TEMP}\\onefile_{PID}_{TIME}"
