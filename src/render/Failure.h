#pragma once

// The offline render's outcome codes. Every front end reports them its own way;
// kvmaster uses them as its exit codes, so each kind of failure keeps its number.
#include <string>

namespace kvm::render
{

enum FailureCode : int
{
    noFailure = 0,
    usageError = 2,        // a request that cannot be carried out as asked (contradicting or malformed options)
    inputMissing = 3,      // IN does not exist or cannot be opened
    inputInvalid = 4,      // IN is not audio we can read, is truncated or has too many channels
    outputFormat = 5,      // unsupported output extension, format or bit depth
    outputUnwritable = 6,  // OUT or its folder cannot be written or created, OUT is a folder
    outputIsInput = 7,     // OUT names the same file as IN
    badParameter = 8,      // a parameter with an unknown ID or an out-of-range value
    badOrder = 9,          // a chain order that is not seven distinct digits 0..6
    badPreset = 10,        // unknown preset or unreadable preset file
    badReference = 11,     // the reference track could not be used
    assistantFailed = 12,  // the Master Assistant made no proposal
    processingFailed = 13, // reading or writing failed part way
    outputExists = 14,     // OUT exists and replacing it was not asked for
    cancelled = 130        // the caller asked the run to stop; nothing was written
};

// A failure: the code and one line for the user.
struct Failure
{
    int code = noFailure;
    std::string message;
};

} // namespace kvm::render
