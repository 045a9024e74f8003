// Questions put to the person at the terminal: the controlling terminal,
// never standard input, which may carry data.
#pragma once

enum class AskEnd { yes, no, noterminal };

// Writes question on the controlling terminal and reads one line there;
// yes for an answer starting with y or Y. noterminal when there is no
// controlling terminal (scripts, pipelines, CI).
AskEnd askterminal(const char* question);
