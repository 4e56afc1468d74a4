/* The test-only shared libruzizi takes all of its code from the static library; a C
 * translation unit must declare something. */
typedef int ruzizi_python_shared_unit;
