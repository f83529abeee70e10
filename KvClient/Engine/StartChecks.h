#pragma once
// What would make a started proxy behave unexpectedly, said once at start on stderr
// and in the log: a data folder it cannot write, a registry store it cannot read, a
// parental-control store that is missing or fails its integrity check (every request
// is then blocked).
#include <functional>
#include <string>

// Each problem goes to say (one line, no line break); returns how many there were.
int CheckStartProblems(const std::function<void(const std::string&)>& say);
// The same to stderr ("KvClient: ...") and the log.
void ReportStartProblems();
// Why the parental-control store fails its check (missing, or damaged), in the words
// of the start's report; said to stderr and the log when it starts failing later on.
std::string ParentalStoreProblem();
void ReportParentalStoreProblem();
