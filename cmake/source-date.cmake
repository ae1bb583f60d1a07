# Read by cpack before it packs: file times in the packages come from
# SOURCE_DATE_EPOCH, and where it is not set, from the time of the commit the
# sources were configured from, so that the same commit gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "@FACETOR_SOURCE_DATE@" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "@FACETOR_SOURCE_DATE@")
endif()
