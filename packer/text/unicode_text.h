// Text as the packer handles it: UTF-8 on the command line and in messages, UTF-16 in the
// names and texts it writes, and the letter-case folding that tells which names Windows
// takes for one. The same code on every host, so that both packers decide alike.
#pragma once

#include <string>

// Strict UTF-8 to UTF-16: false for overlong forms, surrogates, code points above
// U+10FFFF and broken sequences. The second form throws "<what> is not valid UTF-8: ...".
bool utf8_to_utf16(const std::string &text, std::u16string &out);
std::u16string utf8_to_utf16(const std::string &text, const std::string &what);
// UTF-16 to UTF-8 for messages and listings; an unpaired surrogate, which UTF-8 cannot
// carry, becomes U+FFFD.
std::string utf16_to_utf8(const std::u16string &text);
// False when `text` holds an unpaired surrogate, which is no text.
bool valid_utf16(const std::u16string &text);
// UTF-8 that is safe to print to a terminal: a control character (C0, DEL, C1), which
// could move the cursor or start an escape sequence, and an unpaired surrogate show as
// <U+XXXX> (no name of a packed file holds '<'); everything else as utf16_to_utf8 gives it.
std::string printable_utf8(const std::u16string &text);

// The simple upper-case mapping of the Basic Multilingual Plane, the kind of table NTFS
// compares names with: two names that fold alike are one name to Windows. Code units
// outside the table, surrogates among them, stay as they are.
char16_t upper_case(char16_t unit);
std::u16string upper_case(const std::u16string &text);
