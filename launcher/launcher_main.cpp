// The run sequence of both roles. The parent extracts the attached data below the target
// directory and starts its own executable again; the child finds the files in place,
// loads the main module and hands the process over to its run_code.
#include "launcher/launcher_main.h"
#include "launcher/child_launch.h"
#include "launcher/clean_up.h"
#include "run_directory/tree_reuse.h"
#include "static_src/OnefileSplashScreen.h"
#include "attached/attached_data.h"
#include "attached/extraction.h"
#include "attached/file_writer.h"
#include "attached/frame_extraction.h"
#include "run_directory/run_directory.h"
#include "paths/expand_spec.h"
#include "paths/role_detection.h"
#include "state/launcher_state.h"
#include "base/environment.h"
#include "base/fatal_error.h"
#include "base/own_executable.h"
#include "base/wide_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*run_code_fn)(int argc, wchar_t **argv);

static void locate_attached_data(void)
{
    // None of these results is tested: a missing resource leaves the size 0, which the
    // header check reports.
    HRSRC resource = FindResourceA(NULL, MAKEINTRESOURCEA(ATTACHED_DATA_RESOURCE), (LPCSTR)RT_RCDATA);
    HGLOBAL loaded = LoadResource(NULL, resource);
    launcher_state.attached_data.bytes = (const uint8_t *)LockResource(loaded);
    launcher_state.attached_data.size = SizeofResource(NULL, resource);
    if (launcher_state.attached_data.bytes == NULL)
        launcher_state.attached_data.size = 0;
}

static void check_attached_data_header(void)
{
    const AttachedData *data = &launcher_state.attached_data;
    if (data->size < ATTACHED_DATA_HEADER_SIZE ||
        memcmp(data->bytes, ATTACHED_DATA_HEADER, ATTACHED_DATA_HEADER_SIZE) != 0)
        fatal_error("Error, couldn't find attached data header.");
}

// The child reads one name and decodes into a single buffer; the parent into the ring
// that its writer thread writes from.
static void prepare_reader(bool is_child)
{
    LauncherState *s = &launcher_state;
    s->ring_buffer_count = is_child ? 1 : (uint32_t)RING_BUFFER_COUNT;
    s->ring = (uint8_t *)malloc((size_t)s->ring_buffer_count * DECOMPRESSION_BUFFER_SIZE);
    if (s->ring == NULL)
        fatal_error("Error, couldn't allocate memory.");
    s->decompression_buffer = s->ring;
    s->output_window.dst = s->decompression_buffer;
    s->decompression_context = ZSTD_createDCtx();
    if (s->decompression_context == NULL)
        fatal_error("Error, couldn't allocate memory.");
    s->input_window.src = s->attached_data.bytes + ATTACHED_DATA_HEADER_SIZE;
    s->input_window.size = s->attached_data.size - ATTACHED_DATA_HEADER_SIZE;
    s->input_window.pos = 0;
}

static void release_reader(void)
{
    ZSTD_freeDCtx(launcher_state.decompression_context);
    launcher_state.decompression_context = NULL;
    free(launcher_state.ring);
    launcher_state.ring = NULL;
    launcher_state.decompression_buffer = NULL;
}

// Child role: the main module is in place; its run_code becomes the process.
static int run_main_module(void)
{
    LauncherState *s = &launcher_state;
    // An attached data without a single file entry names no main module.
    if (s->main_module_path[0] == 0)
        fatal_error("Error, attached data holds no main module.");
    // For the application's own later loads that search the directories added so (with
    // LOAD_LIBRARY_SEARCH_USER_DIRS, or DEFAULT_DIRS through SetDefaultDllDirectories): its
    // DLLs beside the main module. Without it those loads fail, not the start.
    if (AddDllDirectory(s->run_directory) == NULL)
        print_error_with_code("Error, couldn't add the application's directory to the DLL search.", GetLastError());
    // Loaded by its plain path, unlike every file the launcher makes: the loader keeps the
    // path it was given as the module's name, which the application reads back. The main
    // module lies at the top of the run's directory, so its path is the directory's and a
    // short name.
    HMODULE module = LoadLibraryExW(s->main_module_path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == NULL)
        fatal_error_with_code("Error, load DLL.", GetLastError());
    run_code_fn run_code = (run_code_fn)(void *)GetProcAddress(module, "run_code");
    if (run_code == NULL)
        fatal_error("Error, DLL entry point not found.");
    // Nothing is released first: the application runs inside this process.
    return run_code(__argc, __wargv);
}

static void publish_environment(void)
{
    LauncherState *s = &launcher_state;
    char narrow_id[128];
    snprintf(narrow_id, sizeof narrow_id, "%ld", (long)GetCurrentProcessId());
    wchar_t wide_id[128];
    size_t i = 0;
    for (; narrow_id[i]; i++)
        wide_id[i] = (wchar_t)(unsigned char)narrow_id[i];
    wide_id[i] = 0;
    set_env_var(PARENT_VARIABLE, wide_id);

    read_own_executable_path(s->own_executable_path, OWN_PATH_CAPACITY);
    copy_text(s->own_directory, s->own_executable_path, OWN_PATH_CAPACITY);
    ptrdiff_t backslash = find_last_backslash(s->own_directory, 0);
    if (backslash >= 0)
        s->own_directory[backslash] = 0;
    set_env_var(DIRECTORY_VARIABLE, s->own_directory);

    if (__argc > 0 && __wargv != NULL && __wargv[0] != NULL)
        set_env_var(ORIGINAL_ARGV0_VARIABLE, __wargv[0]);
}

// A parent role that inherited the variables of another launcher (this executable was
// started from inside a different packed application) would otherwise compute that
// launcher's target directory: extract over its running files, send its own child to a
// directory it never filled, and finally delete the other application's directory.
// It takes a directory of its own, from its own process identifier and a fresh start
// time. The inherited identifier stays removed, so that the splash feedback file, too, is
// named with this process's identifier: the number that its child, and so the
// application that deletes the file, will see.
static bool take_own_target_directory(bool target_expanded)
{
    wchar_t *inherited_parent = get_env_var(PARENT_VARIABLE);
    if (inherited_parent == NULL)
        return target_expanded;
    free(inherited_parent);
    set_env_var(PARENT_VARIABLE, NULL);
    set_env_var(START_VARIABLE, NULL);
    return expand_spec(launcher_state.target_directory, TARGET_DIRECTORY_SPEC, PATH_CAPACITY);
}

// Parent: the files are in place below run_directory.
static int run_child_from_run_directory(void)
{
    publish_environment();
    if (launcher_state.reuse_mode)
        publish_chosen_directory();
    return launch_child_and_wait();
}

// Both roles, once each knows its target directory: the attached data found and its
// header checked, and console events handled from here on.
static void begin_run(bool target_expanded)
{
    locate_attached_data();
    if (!target_expanded)
        fatal_spec_error(TARGET_DIRECTORY_SPEC);
    if (!SetConsoleCtrlHandler(console_control_handler, TRUE))
        fatal_error("Error, failed to register signal handler.");
    check_attached_data_header();
}

// Parent: extracts every file into run_directory, which it makes now: in frames on
// every usable core, or front to back into the ring that the writer thread writes from.
static void extract_into_new_run_directory(void)
{
    LauncherState *s = &launcher_state;
    bool in_frames = attached_data_in_frames();
    if (!in_frames)
        prepare_reader(false);
    // From here a console event removes the run's directory: it must be this run's own.
    create_run_directory();
    s->extraction_started = true;
    if (in_frames) {
        extract_frames();
        return;
    }
    extract_entries(false);
    finish_attached_frame();
    release_reader();
}

// The parent's sequence. Per run: extract into the target directory, start the child,
// remove the directory at the end. Reuse mode: run from the tree in place when it is
// complete and this build's, else extract into a fresh directory beside it and put that
// in place.
static int run_as_parent(bool target_expanded)
{
    LauncherState *s = &launcher_state;
    // The writer's first task may be the profile folder's lookup (a target below
    // {HOME}), which loads the shell libraries: started first, it overlaps all that comes
    // before the extraction. A reuse start that may find its tree in place starts it only
    // once it knows it extracts.
    if (!s->reuse_mode)
        start_file_writer();
    target_expanded = take_own_target_directory(target_expanded);
    show_splash_screen();
    begin_run(target_expanded);
    secure_folders_above_target();
    if (!s->reuse_mode) {
        use_run_directory(s->target_directory, false);
    } else {
        prepare_fresh_directory();
        if (use_reused_directory())
            return run_child_from_run_directory();
        start_file_writer();
    }
    extract_into_new_run_directory();
    if (s->reuse_mode)
        install_fresh_tree();
    return run_child_from_run_directory();
}

// The child's sequence: the files are in the directory its parent chose, which it holds
// and must find marked as the run's; it reads the first entry's name front to back
// (through the first frame alone) and becomes the application.
static int run_as_child(bool target_expanded)
{
    LauncherState *s = &launcher_state;
    begin_run(target_expanded);
    if (!s->reuse_mode) {
        use_run_directory(s->target_directory, false);
    } else {
        prepare_fresh_directory();
        take_parents_directory();
    }
    prepare_reader(true);
    hold_parents_run_directory();
    s->extraction_started = true;
    extract_entries(true);
    return run_main_module();
}

int launcher_main(void)
{
    LauncherState *s = &launcher_state;
    InitializeCriticalSection(&s->cleanup_lock);
    s->console_build = own_image_is_console();
    bool target_expanded = expand_spec(s->target_directory, TARGET_DIRECTORY_SPEC, PATH_CAPACITY);
    bool is_child = detect_child_role();
    s->reuse_mode = target_spec_reuses();
    return is_child ? run_as_child(target_expanded) : run_as_parent(target_expanded);
}
