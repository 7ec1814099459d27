// Must not compile as driver code: the heap does not exist in the image.
int* MakeCounter() { return new int(0); }
