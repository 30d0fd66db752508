#!/bin/sh
# The browser of the end-to-end tests: writes its arguments, one a line, to the file $QV_OPENED
# names, under another name first, so that the file appears only with its whole content.
printf '%s\n' "$@" > "$QV_OPENED.part" && mv "$QV_OPENED.part" "$QV_OPENED"
