# Writes the Windows export definition of the driver with its ordinals.
# ELF has no ordinals; the file is kept for a Windows build and checked by a test.
set(ENTRIES Deinitialize FileLock FileUnlock FileReread FileOpen FileClear FileClose
    FileDeleteAllRecords FileDelete FileSort RecordDelete RecordSave RecordFind
    FieldGetString FieldPutString FieldGetBCD FieldPutBCD FieldFill FieldMap FieldCreate
    FieldDelete IndexCreate IndexDelete TransactionStart TransactionCommit TransactionAbort
    StructureStart StructureEnd StructureAbort StructureCopy AttributeGetNumeric
    AttributeGetString AttributeSetNumeric AttributeSetString Login Logout Driver
    GetServerName FindByRowID GetRowID)

set(text "LIBRARY kvx_pg\nEXPORTS\n")
string(APPEND text "    dfDLLGetModuleType @1\n    dfDLLSetLoaderGlobals @2\n    dfDLLGetFuncTable @3\n")
set(i 0)
foreach(e ${ENTRIES})
  math(EXPR ord "${i} + 4")
  if(e STREQUAL "FindByRowID")
    set(ord 43)
  elseif(e STREQUAL "GetRowID")
    set(ord 42)
  endif()
  string(APPEND text "    DBDK_${e} @${ord}\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND text "    DllInstall @44 PRIVATE\n")
set(pg)
foreach(e ${ENTRIES})
  list(APPEND pg "PGSQL${e}")
endforeach()
list(SORT pg)
set(ord 45)
foreach(name ${pg})
  string(SUBSTRING ${name} 5 -1 base)
  string(APPEND text "    ${name}=DBDK_${base} @${ord}\n")
  math(EXPR ord "${ord} + 1")
endforeach()
# The flat embedded-SQL functions carry no ordinal of their own: they are
# bound by name.
foreach(name OpenCommand SetStatement AppendStatement SetServer SetDatabase GetServer GetDatabase
        SetParameter GetParameter PrepareStatement ExecuteStatement GetNextRow GetColumnCount GetRowCount
        GetColumnData GetLastError GetNextResultSet CloseStatement)
  string(APPEND text "    ESql${name}\n")
endforeach()
file(WRITE ${OUT} "${text}")
