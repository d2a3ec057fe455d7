# The time that the packages are dated with (SOURCE_DATE_EPOCH, seconds since 1970 UTC): the
# environment's SOURCE_DATE_EPOCH where it is set, else the time of the last commit of the
# source tree where the tree is a git checkout of its own, else the date of the newest entry
# of packaging/debian/changelog. cpack reads it through the packages' configuration; as a
# script it prints the time and where it came from:
#   cmake -DPELKAR_SOURCE=SOURCE_DIR -P source-date-epoch.cmake

# The seconds since 1970 of a changelog's date line (RFC 5322: "Thu, 24 Dec 2026 00:00:00 +0000").
function(pelkar_changelog_seconds date result)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  string(REGEX REPLACE "^[A-Z][a-z][a-z], " "" date "${date}")  # the weekday says nothing more
  if(NOT date MATCHES
     "^([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
    set(${result} "" PARENT_SCOPE)
    return()
  endif()
  list(FIND months ${CMAKE_MATCH_2} month)
  set(year ${CMAKE_MATCH_3})
  set(sign ${CMAKE_MATCH_7})
  set(numbers)
  foreach(part 1 4 5 6 8 9)
    list(APPEND numbers ${CMAKE_MATCH_${part}})
  endforeach()
  # (The leading zeros go before math(EXPR), which would read them as octal.)
  foreach(name day hour minute second offset_hours offset_minutes)
    list(POP_FRONT numbers number)
    string(REGEX REPLACE "^0([0-9])" "\\1" ${name} "${number}")
  endforeach()
  if(month LESS 0)
    set(${result} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR month "${month} + 1")
  # Days since 1970-01-01 of a date of the proleptic Gregorian calendar (years from 1970 on).
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR shifted "${month} + 9")
  else()
    math(EXPR shifted "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  # Local time is UTC plus the offset.
  if(sign STREQUAL "+")
    set(sign -)
  else()
    set(sign +)
  endif()
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}
                     ${sign} (${offset_hours} * 3600 + ${offset_minutes} * 60)")
  set(${result} ${seconds} PARENT_SCOPE)
endfunction()

# Sets result to the time and origin to where it came from ("environment", "last commit",
# "changelog"); a malformed SOURCE_DATE_EPOCH or changelog is an error.
function(pelkar_source_date_epoch source result origin)
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a count of seconds: "
                          "\"$ENV{SOURCE_DATE_EPOCH}\"")
    endif()
    set(${result} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    set(${origin} environment PARENT_SCOPE)
    return()
  endif()

  # The last commit counts only where the source tree is the top of a checkout: a tree
  # unpacked inside some other repository takes the changelog's date.
  find_program(PELKAR_GIT git)
  mark_as_advanced(PELKAR_GIT)
  if(PELKAR_GIT)
    execute_process(COMMAND ${PELKAR_GIT} -C ${source} rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source}" real_source)
    endif()
    if(NOT failed AND top STREQUAL real_source)
      execute_process(COMMAND ${PELKAR_GIT} -C ${source} log -1 --format=%ct
        OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        RESULT_VARIABLE failed)
      if(NOT failed AND seconds MATCHES "^[0-9]+$")
        set(${result} ${seconds} PARENT_SCOPE)
        set(${origin} "last commit" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()

  set(changelog ${source}/packaging/debian/changelog)
  file(STRINGS ${changelog} signature REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" date "${signature}")
  pelkar_changelog_seconds("${date}" seconds)
  if(seconds STREQUAL "")
    message(FATAL_ERROR "${changelog}: the newest entry's signature has no date: ${signature}")
  endif()
  set(${result} ${seconds} PARENT_SCOPE)
  set(${origin} changelog PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pelkar_source_date_epoch("${PELKAR_SOURCE}" seconds origin)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${seconds} ${origin}")
endif()
