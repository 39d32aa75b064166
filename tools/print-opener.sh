#!/bin/sh
# Stands in for the browser where there is no desktop: shows what the client asked to open.
printf 'velmora would open: %s\n' "$*" >&2
