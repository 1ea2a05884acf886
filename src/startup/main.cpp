/*
 * Hands the arguments to run_driver and exits with its status.
 */
#include "startup/driver.h"

int main(int argc, char** argv)
{
    return run_driver(argc, argv);
}
