// links_alone.cpp - the whole program of a layer's link check: the layer and those below it must link by themselves.
int main() { return 0; }
