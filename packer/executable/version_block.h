// The build-time texts of a packed executable and its version block (RT_VERSION 1),
// which carries the same texts.
#pragma once

#include <string>

struct BuildTexts {
    std::string company;  // UTF-8, as given on the command line
    std::string product;
    std::string version;  // three numbers, "A.B.C"
    std::string description;
    std::string copyright;  // empty: the company name
};

// Three numbers of 0 to 65535, "A.B.C"; false for anything else.
bool valid_version(const std::string &text);
// A valid version as its three numbers, without leading zeros: "01.002.0003" is "1.2.3".
std::string normalised_version(const std::string &text);
// Throws std::runtime_error when the texts do not fit its 65535 bytes.
std::string version_block(const BuildTexts &texts);
