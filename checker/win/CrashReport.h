#pragma once
// The child's crash reporting: the parent learns of every exception
// first-chance, since a dying child may not get another word out (and under
// Wine a stack overflow ends it with exit code 0).
namespace child {

// Once, on the checker's thread, after the line to the parent is open.
void ReportCrashes();

} // namespace child
