// Carries the GoogleTest header that every test program precompiles once and shares.
#include <gmock/gmock.h>
