// Read before anything else by every clang compilation (-include).
//
// libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L.
// Clang 16 implements what that value stands for (conditionally trivial
// special members) but still reports 201907L. Redefined here rather than with
// -D, which clang reports as a macro redefinition on every compilation.
#undef __cpp_concepts
#define __cpp_concepts 202002L
