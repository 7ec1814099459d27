// Must not compile as driver code: hosted containers need the heap.
#include <vector>
int Count() { return static_cast<int>(std::vector<int>(3).size()); }
