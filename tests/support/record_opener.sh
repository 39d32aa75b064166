#!/bin/sh
# Stands in for the desktop opener in tests: appends each argument, one per line, to the file $OPEN_LOG.
if [ -z "$OPEN_LOG" ]; then
    echo "record_opener.sh: OPEN_LOG is not set" >&2
    exit 1
fi
for argument in "$@"; do
    printf '%s\n' "$argument" >>"$OPEN_LOG"
done
