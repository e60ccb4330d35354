# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.25)
# Makes one manual page: fills the version into the scdoc source and runs
# scdoc on it.  The page appears only when scdoc succeeded, so a failed build
# leaves no half-written page behind to be installed.
# Run with -DSCDOC=<scdoc> -DINPUT=<page.scd> -DOUTPUT=<page> -DVERSION=<x.y.z>.
file(READ ${INPUT} text)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC}
                INPUT_FILE ${OUTPUT}.scd
                OUTPUT_FILE ${OUTPUT}.tmp
                ERROR_VARIABLE errors
                RESULT_VARIABLE rc)
file(REMOVE ${OUTPUT}.scd)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
