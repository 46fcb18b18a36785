// The build-time texts of the launcher image: empty slots, filled in by the packer.
#include "base/build_text_slots.h"

extern "C" const wchar_t onefile_build_company[ONEFILE_COMPANY_SLOT_UNITS] = L"" ONEFILE_COMPANY_SLOT_MARKER;
extern "C" const wchar_t onefile_build_product[ONEFILE_PRODUCT_SLOT_UNITS] = L"" ONEFILE_PRODUCT_SLOT_MARKER;
extern "C" const wchar_t onefile_build_version[ONEFILE_VERSION_SLOT_UNITS] = L"" ONEFILE_VERSION_SLOT_MARKER;
extern "C" const wchar_t onefile_build_target_spec[ONEFILE_TARGET_SPEC_SLOT_UNITS] =
    L"" ONEFILE_TARGET_SPEC_SLOT_MARKER;
extern "C" const wchar_t onefile_build_data_id[ONEFILE_DATA_ID_SLOT_UNITS] = L"" ONEFILE_DATA_ID_SLOT_MARKER;
extern "C" const wchar_t onefile_build_program[ONEFILE_PROGRAM_SLOT_UNITS] = L"" ONEFILE_PROGRAM_SLOT_MARKER;
extern "C" const wchar_t onefile_build_program_args[ONEFILE_PROGRAM_ARGS_SLOT_UNITS] =
    L"" ONEFILE_PROGRAM_ARGS_SLOT_MARKER;
