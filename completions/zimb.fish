# fish completion for zimb: its options, the container names after
# -t/--format, and scripts (.zb) as operands.
# Operands: folders, and files whose names end in one of the extensions.
function __zimb_complete_files
    for candidate in (complete -C "__fish_command_without_completions "(commandline -ct))
        set -l name (string split -f1 \t -- $candidate)
        if string match -q -- '*/' $name; or string match -qir -- '\.(zb)$' $name
            echo $name
        end
    end
end
complete -c zimb -f -a '(__zimb_complete_files)'

# Options come before the operands: none after the first operand or "--".
# The arguments are the options that take the next word as their argument.
function __zimb_before_operands
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l previous
    for token in $tokens
        if test "$token" = --
            return 1
        end
        if not string match -q -- '-?*' $token; and not contains -- $previous $argv
            return 1
        end
        set previous $token
    end
end
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -s h -l help -d 'Show the help and end'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -l version -d 'Show the version and the features and end'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -s q -l quiet -d 'No progress lines while rendering'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -l seed -x -d 'Seed the noise (0 to 4294967295) to repeat a render'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -l check -d 'Check the script only (no output)'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -s t -l format -x -a 'voc wav flac ogg opus mp3' -d 'Write the output as this container'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -s b -l bits -x -a '8 16' -d 'Bits of a WAV or FLAC sample'
complete -c zimb -n '__zimb_before_operands --seed -t --format -b --bits' -s p -l play -d 'Play on the sound device as it renders'
