// How an interrupt that ends the process reports itself.
#pragma once

namespace tavrin {

// Makes an interrupt (SIGINT, SIGTERM, SIGHUP) that ends the process report
// itself in JSON mode as a failure does: the error object of kind
// "interrupted" on standard output, unless something was written there
// already, and its line on standard error. The process still ends by the
// signal.
void report_interrupts();

}  // namespace tavrin
