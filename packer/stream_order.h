// The order of the files after the main module in the entry stream. The launcher decodes
// on one thread and writes on another, so the order decides how well the two overlap: a
// stretch of large files decodes slowly and writes quickly, a stretch of small files the
// reverse. The order spreads the writing evenly over the decoding along the stream.
#pragma once

#include "packer/app_tree.h"

#include <vector>

// `files` in name order (the main module not among them) -> the same files in stream
// order. A pure function of the names, the sizes and samples of the largest files'
// contents, so that the same input always gives the same bytes whatever packer, host or
// thread count.
std::vector<AppFile> balanced_stream_order(const std::vector<AppFile> &files);
