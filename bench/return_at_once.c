/* return_at_once.c - a main program that ends at once, so that a start costs what the launcher does. */
int main(void) { return 0; }
