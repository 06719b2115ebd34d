# Writes its first argument into the file that argument names.
printf '%s' "$1" > "$1"
