// A process's output as the tests read it: Windows programs end lines with "\r\n", and the
// probes and helpers report "KEY value" lines.
#pragma once

#include <string>
#include <vector>

// The runtime writes its standard streams in text mode: a line feed goes out as CR LF.
inline std::string without_cr(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// The rest of every line that starts with `key`, in order.
inline std::vector<std::string> lines_with(const std::string &out, const std::string &key)
{
    std::vector<std::string> values;
    std::string text = without_cr(out);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            values.push_back(text.substr(at + key.size(), text.find('\n', at) - at - key.size()));
    return values;
}

// The rest of the first line that starts with `key`, or `missing` when none does.
inline std::string line_value(const std::string &out, const std::string &key,
                              const std::string &missing = "(missing)")
{
    std::vector<std::string> values = lines_with(out, key);
    return values.empty() ? missing : values.front();
}
