// The floor for memory: a C++ program that does nothing.
int main() {}
