// Removal of a directory with everything below it.
#pragma once

// Deletes every file and directory below `directory`, bottom-up, then `directory` itself.
// Paths of any length; read-only entries too. A directory link (symbolic link, junction,
// mount point) is removed as a link where the system allows it and never followed, and
// nothing is deleted that does not lie below `directory`. What cannot be deleted (a file
// held open, for example) stays, with the directories that hold it; nothing is reported.
void remove_directory_tree(const wchar_t *directory);
