# fish completion for zimbplot: its options, the container names after
# -t/--format, the script (.zb) and the picture.
# Operands: folders, and files whose names end in one of the extensions.
function __zimbplot_complete_files
    for candidate in (complete -C "__fish_command_without_completions "(commandline -ct))
        set -l name (string split -f1 \t -- $candidate)
        if string match -q -- '*/' $name; or string match -qir -- '\.(zb|svg|png|html)$' $name
            echo $name
        end
    end
end
complete -c zimbplot -f -a '(__zimbplot_complete_files)'

# Options come before the operands: none after the first operand or "--".
# The arguments are the options that take the next word as their argument.
function __zimbplot_before_operands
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
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -s h -l help -d 'Show the help and end'
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -l version -d 'Show the version and the features and end'
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -s t -l format -x -a 'voc wav flac ogg opus mp3' -d 'The size of the file zimb would write as this container'
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -l width -x -d 'The picture\'s width in pixels'
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -l height -x -d 'The picture\'s height in pixels'
complete -c zimbplot -n '__zimbplot_before_operands -t --format --width --height --seed' -l seed -x -d 'Seed the noise of a page\'s sound'
