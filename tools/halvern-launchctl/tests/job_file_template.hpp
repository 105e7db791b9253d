/*
 * Builds the text of a complete job file in memory from a label, an argument list and a log path.
 * job_file_text joins the elements without whitespace or line breaks between them and passes the
 * arguments and the log path through xml, while the label goes in unescaped.
 */
#pragma once

// The job-file text as the launch session writes it, for the launcher's tests.

#include <string>
#include <vector>

namespace halvern_launchctl_testing {

// One pass over the input, so the ampersands it writes are not escaped again; text already holding
// &amp; becomes &amp;amp; and decodes back to itself.
inline std::string xml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The label fills both Label and the MachServices key, and the log both output paths, so the pairs
// agree until a test edits one.
inline std::string job_file_text(const std::string& label,
                                 const std::vector<std::string>& arguments,
                                 const std::string& log) {
    std::string elements;
    for (const auto& argument : arguments) {
        elements += "<string>" + xml(argument) + "</string>";
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Label</key><string>)" +
           label + "</string><key>ProgramArguments</key><array>" + elements +
           "</array><key>MachServices</key><dict><key>" + label +
           "</key><true/></dict><key>LimitLoadToSessionType</key><string>Background</string>"
           "<key>RunAtLoad</key><true/><key>StandardOutPath</key><string>" +
           xml(log) + "</string><key>StandardErrorPath</key><string>" + xml(log) +
           "</string></dict></plist>";
}

}  // namespace halvern_launchctl_testing
