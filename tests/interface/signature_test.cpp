// Pins the exported C interface: every function checked here must keep its
// exact result and argument types (in each edition), and the public records
// their field order and sizes, so that a change an application would notice
// fails the build instead of slipping through.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <cstddef>
#include <type_traits>

namespace {

// Compares declarations, record layouts and constants with the values callers were built against,
// nearly all of it while compiling. The macro takes a function's address inside decltype and
// demands the identical pointer type, so nothing is called or linked for it, and the assertion
// message is the function's name. QOR_OLDER_EDITION selects which variants are checked where the
// editions differ. After the macro is undefined come size and offset checks, many computed from
// the pointer width so that one formula serves 32-bit and 64-bit hosts. Two run-time tests at the
// end cover values that are read from data or collected in a table.
#define QOR_SIGNATURE(function, ...) \
  static_assert(std::is_same_v<decltype(&function), __VA_ARGS__>, #function)

// Port layer.
QOR_SIGNATURE(port_Mutex_Create, port_Status (*)(port_Mutex_Type *));
// The handle goes in by value here, while port_Mutex_Create fills one in through a pointer. The
// comparison has no tolerance: a const added to a pointed-to type, another integer width or a
// noexcept on the declaration each makes a different type. A top-level const on a by-value
// parameter is not part of a function's type, so that change passes.
QOR_SIGNATURE(port_Mutex_Lock, port_Status (*)(port_Mutex_Type, uint32_t));
// Three uint32_t parameters stand in a row, and the type records neither names nor meaning.
// Exchanging two of them leaves this check satisfied, so the order of equal-typed parameters has
// to be guarded by tests that call the function.
QOR_SIGNATURE(port_Semaphore_Create,
              port_Status (*)(port_Semaphore_Type *, uint32_t, uint32_t, uint32_t));
QOR_SIGNATURE(port_Semaphore_Get_Count, port_Status (*)(port_Semaphore_Type, uint32_t *));
QOR_SIGNATURE(port_Pend_Clone, port_Status (*)(port_Pend_Type *, port_Pend_Type));
QOR_SIGNATURE(port_Event_Flag_Wait, port_Status (*)(port_Event_Flag_Type, uint32_t, uint32_t,
                                                    uint32_t, uint32_t, uint32_t *));
// On a 64-bit host uintptr_t is a different type from uint32_t, so narrowing the fourth parameter
// to 32 bits fails there. The new handle is delivered through the last pointer, because the return
// value is taken by the status.
QOR_SIGNATURE(port_Thread_Create,
              port_Status (*)(const char *, uint32_t, int32_t, uintptr_t, port_Thread_Entry,
                              void *, port_Thread_Handle *));
#if QOR_OLDER_EDITION
// The wait has a single parameter in this edition, whereas the other edition adds a uint32_t. The
// interface is C, which has no overloads, so a call written for one edition does not compile
// against the other.
QOR_SIGNATURE(port_Thread_Wait, port_Status (*)(port_Thread_Handle));
QOR_SIGNATURE(port_Priority_To_Windows, port_Status (*)(int32_t, int32_t *));
// Empty parentheses mean "no parameters" because the header is read as C++ here. In C before C23
// the same spelling in a declaration leaves the parameters unspecified, so this check cannot tell
// () from (void) in the header.
QOR_SIGNATURE(port_Thread_Destroy, port_Status (*)());
#else
// This branch is also taken when QOR_OLDER_EDITION is not defined at all, since an unknown name
// counts as 0 in an #if. The newer interface is therefore the default, and the older one must be
// asked for with a nonzero value.
QOR_SIGNATURE(port_Thread_Wait, port_Status (*)(port_Thread_Handle, uint32_t));
#endif
QOR_SIGNATURE(port_Malloc, void *(*)(size_t));
QOR_SIGNATURE(port_Random_Gather, uint32_t (*)(void *, uint32_t));
// The platform random source is data: the descriptor itself under the
// record type's tag name, and the table that points to it.
static_assert(std::is_same_v<decltype(port_Random_Source), struct port_Random_Source>);
// The word struct is required: the object port_Random_Source has the same name as its type and
// hides it. The type is an array of unknown bound, so a declaration that states a size would no
// longer match. The pointers in the table are const, but the records they point to are not.
static_assert(
    std::is_same_v<decltype(port_Random_Sources), struct port_Random_Source *const[]>);
QOR_SIGNATURE(port_MQ_Send, port_Status (*)(port_MQ_Type, uint32_t, const void *, uint32_t,
                                            uint32_t));
QOR_SIGNATURE(port_Socket_Receive,
              port_Status (*)(port_Socket_Type, void *, uint32_t, port_Socket_Address *,
                              uint32_t, int32_t *));
QOR_SIGNATURE(port_Serial_Open, port_Status (*)(const char *, uint32_t, uint32_t, uint32_t,
                                                uint32_t, uint32_t, port_Serial_Type *));

// Registry and objects.
QOR_SIGNATURE(name_server_Create, ZU_Status (*)(const char *, uint32_t, uint32_t, uint32_t,
                                                void **, ZU_Status *));
// The result convention is the reverse of the port layer's: the handle is returned and the status
// goes out through the last pointer. ZU_Thread_Create_Ex below keeps the port layer's form, with
// the status returned and the handle written through a pointer, so the two styles must not be
// assumed interchangeable.
QOR_SIGNATURE(ZU_Mutex_Create_Dynamic, ZU_Mutex_Type (*)(const char *, uint32_t, uint32_t,
                                                         uint32_t, uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_Mutex_Lock, ZU_Status (*)(ZU_Mutex_Type, uint32_t, uint32_t));
// The count itself is the return value and the status is delivered through the pointer.
// port_Semaphore_Get_Count does the opposite, so a wrapper between the two has to exchange the
// roles of result and output argument.
QOR_SIGNATURE(ZU_Semaphore_get_Count, uint32_t (*)(ZU_Semaphore_Type, ZU_Status *));
QOR_SIGNATURE(ZU_RW_Lock_Lock, ZU_Status (*)(ZU_RW_Lock_Type, uint32_t, uint32_t));
QOR_SIGNATURE(ZU_Signal_Wait, ZU_Status (*)(ZU_Signal_Type, uint32_t, uint32_t, uint32_t,
                                            uint32_t, uint32_t *));
QOR_SIGNATURE(ZU_Thread_Create_Ex, ZU_Status (*)(const char *, uint32_t, int32_t, uintptr_t,
                                                 ZU_Thread_Entry, void *, ZU_Thread_Type *));
#if QOR_OLDER_EDITION
// Join returns nothing in this edition, so code shared by both editions cannot use its result. The
// other edition returns a ZU_Status and adds ZU_Thread_JoinTimed with a further uint32_t.
QOR_SIGNATURE(ZU_Thread_Join, void (*)(ZU_Thread_Type));
#else
QOR_SIGNATURE(ZU_Thread_Join, ZU_Status (*)(ZU_Thread_Type));
QOR_SIGNATURE(ZU_Thread_JoinTimed, ZU_Status (*)(ZU_Thread_Type, uint32_t));
#endif
QOR_SIGNATURE(ZU_Event_Flag_Wait, ZU_Status (*)(ZU_Event_Flag_Type, uint32_t, uint32_t,
                                                uint32_t, uint32_t, uint32_t *));
QOR_SIGNATURE(ZU_Event_Mapper_Register_Event_Flag,
              ZU_Status (*)(ZU_Event_Mapper_Type, uint32_t, ZU_Event_Flag_Type, uint32_t,
                            uint32_t, int32_t, uintptr_t));
QOR_SIGNATURE(ZU_Timer_Set_Relative, ZU_Status (*)(ZU_Timer_Type, ZU_Time_Interval));
QOR_SIGNATURE(ZU_Clock_Handler_Get_Time,
              ZU_Status (*)(ZU_Clock_Handler_Type, int64_t *, int32_t *));
QOR_SIGNATURE(ZU_Clock_Handler_Get_System_Time_With_Fractions,
              ZU_Status (*)(int64_t *, uint32_t *));
// The result and the fourth and third parameters are 64 bits wide, so narrowing any one of them to
// 32 bits changes the type and fails here. The data is read through a pointer to const.
QOR_SIGNATURE(computeCRC,
              uint64_t (*)(const void *, uint32_t, uint64_t, uint64_t, uint32_t *, uint32_t));
QOR_SIGNATURE(endianSwapUS, uint16_t (*)(uint16_t, uint32_t));
QOR_SIGNATURE(ZU_Allocate_Cleared, void *(*)(size_t, uint32_t));
#if QOR_OLDER_EDITION
// ZU_Log carries a format attribute, which a template argument would drop;
// C++ converts no function pointer to another type, so this pins it as well.
[[maybe_unused]] int (*const log_function)(int32_t, const char *, ...) = &ZU_Log;
// The callback receives one string and no variable arguments, unlike ZU_Log itself. A function
// that expects a format with further arguments after it does not have this type and cannot be
// registered without a cast.
QOR_SIGNATURE(ZU_Set_Log_Callback, uint32_t (*)(int (*)(const char *)));
#else
// The result is void here and int in the older edition, so each edition needs its own pointer
// type. Both declarations can share the name log_function because the preprocessor keeps just one.
// Unlike the decltype checks, this initialiser is evaluated and counts as a use of ZU_Log, so the
// program needs its definition. The attribute silences the warning about a variable that nothing
// reads.
[[maybe_unused]] void (*const log_function)(int32_t, const char *, ...) = &ZU_Log;
QOR_SIGNATURE(ZU_Logger_SetBuffs, uint32_t (*)(int32_t, int32_t));
QOR_SIGNATURE(ZU_Memory_Tracker_Get_Usage, ZU_Status (*)(int64_t *, int64_t *, int32_t *));
#endif

// Messages, endpoints, router.
QOR_SIGNATURE(ZU_Message_Create_Ex,
              ZU_Message_Type (*)(void *, uint32_t, ZU_Encryptor_Type, ZU_Encryptor_Type,
                                  uint32_t, uint32_t, uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_Message_get_Priority, int32_t (*)(ZU_Message_Type, ZU_Status *));
QOR_SIGNATURE(ZU_Message_set_Transmit_Timestamp,
              ZU_Status (*)(ZU_Message_Type, uint32_t, uint32_t, uint32_t));
QOR_SIGNATURE(ZU_Message_Output_Stream,
              ZU_Status (*)(ZU_Message_Type, void *, uint32_t, uint32_t, uint32_t *,
                            uint32_t *, uint32_t, uint32_t));
QOR_SIGNATURE(ZU_Message_Peek_Stream, void (*)(const void *, uint32_t, uint32_t, uint32_t *,
                                               uint32_t *, uint32_t *, int32_t *));
QOR_SIGNATURE(ZU_Endpoint_Create_Dynamic_With_Domain,
              ZU_Endpoint_Type (*)(const char *, uint32_t, ZU_Router_Type, uint32_t, uint32_t,
                                   uint32_t, uint32_t, uint32_t, uint32_t, ZU_Status *));
#if QOR_OLDER_EDITION
// The older edition has one more uint32_t at the end of both the labeled send and the receive.
// Dropping or adding it in one edition alone is what the two branches guard against.
QOR_SIGNATURE(ZU_Endpoint_Send_Labeled,
              ZU_Status (*)(ZU_Endpoint_Type, ZU_Message_Type, uint32_t, uint32_t));
QOR_SIGNATURE(ZU_Endpoint_Receive,
              ZU_Status (*)(ZU_Endpoint_Type, ZU_Message_Type *, uint32_t, uint32_t));
#else
QOR_SIGNATURE(ZU_Endpoint_Send_Labeled,
              ZU_Status (*)(ZU_Endpoint_Type, ZU_Message_Type, uint32_t));
QOR_SIGNATURE(ZU_Endpoint_Receive, ZU_Status (*)(ZU_Endpoint_Type, ZU_Message_Type *, uint32_t));
#endif
QOR_SIGNATURE(ZU_Endpoint_Peek, ZU_Status (*)(ZU_Endpoint_Type, uint32_t *, uint32_t *,
                                              int32_t *));
QOR_SIGNATURE(ZU_Router_Send,
              ZU_Status (*)(ZU_Router_Type, ZU_Message_Type, uint32_t, ZU_Endpoint_Type));
QOR_SIGNATURE(ZU_Router_Bridge_Protocol,
              ZU_Status (*)(ZU_Router_Type, ZU_Router_Protocol_Type, ZU_Router_Protocol_Type,
                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t));
// The value parameters have widths of 1, 1, 2 and 4 bytes. Their sum of 8 equals the size pinned
// further down for zu_router_message_header_structure, so widening one of them should be weighed
// against that wire size.
QOR_SIGNATURE(ZU_Router_Set_Message_Header,
              void (*)(zu_router_message_header_structure *, uint8_t, uint8_t, uint16_t,
                       uint32_t));
QOR_SIGNATURE(ZU_Router_Buffer_Get_Free_Buffers, int32_t (*)(ZU_Router_Buffer_Type));
// Protocol layers are obtained as a pointer to a const table of operations from a function without
// arguments. Callers can therefore read the table but not alter it through this pointer. The size
// of the table type differs between the editions and is checked further down.
QOR_SIGNATURE(zu_get_zu_router_protocol_fragmentation_layer,
              const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(zu_get_zu_router_protocol_basic_registration,
              const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(zu_get_zu_router_protocol_fifo, const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(ZU_Router_Protocol_FIFO_Statistics,
              ZU_Status (*)(ZU_Router_Protocol_Type, uint32_t *, uint32_t *));
QOR_SIGNATURE(zu_get_zu_router_protocol_queue, const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(ZU_Router_Protocol_Queue_Statistics,
              ZU_Status (*)(ZU_Router_Protocol_Type, uint32_t *, uint32_t *));
QOR_SIGNATURE(ZU_Encryptor_Execute,
              ZU_Status (*)(ZU_Encryptor_Type, uint32_t, uint32_t, const uint8_t *, uint32_t,
                            uint8_t *, uint32_t, uint32_t *));

// Configuration and start-up.
QOR_SIGNATURE(get_element_inst_index,
              int32_t (*)(const config_database *, const char *, const char *, uint32_t,
                          int32_t, uint32_t, void *, int32_t));
QOR_SIGNATURE(register_qor_router_protocols,
              int32_t (*)(ZU_Router_Type, const ZU_Router_Protocol_Type *, const uint32_t *,
                          uint32_t));
#if !QOR_OLDER_EDITION
QOR_SIGNATURE(ZU_Initialization_Configure, ZU_Status (*)(uint32_t, uint32_t, uint32_t, uint32_t));
QOR_SIGNATURE(initialize_qor_sync, ZU_Status (*)(ZU_Router_Type, uint32_t));
#endif

// Transport stacks and UDP configuration sets.
QOR_SIGNATURE(configure_tcp_media_binding_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(configure_udp_media_binding_params_by_name,
              int32_t (*)(const config_database *, int32_t, const char *));
// The index comes back as int32_t, the same type that the by-index functions below accept, so it
// can be handed on without a conversion that might change a negative value.
QOR_SIGNATURE(create_new_udp_config_index, int32_t (*)());
QOR_SIGNATURE(udp_media_binding_configure_by_index,
              ZU_Router_Protocol_Type (*)(ZU_Router_Type, int32_t));
QOR_SIGNATURE(udp_media_binding_shutdown_by_index, int32_t (*)(int32_t));
QOR_SIGNATURE(udp_raw_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(udpf_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(udpf_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(configure_mqf_fragmentation_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(mq_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(mq_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(mqf_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(mqf_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(zu_get_media_binding_mq, const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(zu_get_media_binding_message_queue,
              const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(local_media_binding_configure, int32_t (*)());
QOR_SIGNATURE(local_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(serial_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(serial_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(serial_media_binding_configure_no_frag,
              ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(serial_media_binding_shutdown_no_frag, int32_t (*)());
QOR_SIGNATURE(zu_get_media_binding_serial, const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(zu_get_media_binding_tcp_socket,
              const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(tcp_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(tcp_media_binding_shutdown, int32_t (*)());
// The UDP form takes an index and returns an int32_t, whereas the TCP getter below has neither an
// index nor a result. Code that treats both transports alike cannot check the TCP call for failure
// through a return value.
QOR_SIGNATURE(configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index,
              int32_t (*)(uint32_t *, uint32_t *, int32_t));
QOR_SIGNATURE(configure_udp_media_binding_get_default_max_buffer_size, int32_t (*)());
QOR_SIGNATURE(configure_tcp_media_binding_set_default_max_buffer_pool_bin,
              void (*)(uint32_t, uint32_t));
QOR_SIGNATURE(configure_tcp_media_binding_get_default_max_buffer_pool_bin,
              void (*)(uint32_t *, uint32_t *));
// This result is unsigned while the corresponding UDP function returns int32_t. A test for a
// negative result makes sense for the signed one and can never be true for this one.
QOR_SIGNATURE(configure_mq_media_binding_get_default_max_buffer_size, uint32_t (*)());
#if !QOR_OLDER_EDITION
QOR_SIGNATURE(configure_udp_media_binding_params_by_index,
              int32_t (*)(const config_database *, int32_t));
QOR_SIGNATURE(udp_media_binding_shutdown_all, int32_t (*)());
#endif

// Memory-mapped I/O and the device port interface.
QOR_SIGNATURE(zu_memory_mapped_transfer_memory_copy, zu_memory_mapped_transfer_function);
// The last parameter has exactly the type just pinned for zu_memory_mapped_transfer_memory_copy.
// That function can therefore be passed here without a cast, and so can an application's own
// function of the same type.
QOR_SIGNATURE(zu_memory_mapped_read,
              ZU_Status (*)(const zu_memory_mapped_device_structure *, void *, uint32_t,
                            zu_memory_mapped_transfer_function));
QOR_SIGNATURE(zu_memory_mapped_periodic_read_start,
              ZU_Status (*)(uint32_t, const zu_memory_mapped_entry_structure *, uint32_t,
                            const thread_spec *, zu_memory_mapped_periodic_read_structure **));
// The final pair of pointers to pointers delivers two separate objects. The second has the same
// type that zu_memory_mapped_periodic_read_start delivers, so a reader started through either
// function can be handled by the same code.
QOR_SIGNATURE(zu_memory_mapped_service_start,
              ZU_Status (*)(ZU_Router_Type, uint32_t, uint32_t,
                            const zu_memory_mapped_entry_structure *, uint32_t,
                            const thread_spec *, const thread_spec *,
                            zu_memory_mapped_service_structure **,
                            zu_memory_mapped_periodic_read_structure **));
QOR_SIGNATURE(dev_port_if_SelectDevice, ZU_Status (*)(dev_port_if_device_structure *));
// Select takes a pointer to the device record, but open, read, write and state query take the
// record itself by value. Its size and layout are thus part of the calling convention, and a
// changed field affects already built callers even if they never look inside the record.
QOR_SIGNATURE(dev_port_if_Open, ZU_Status (*)(dev_port_if_device_structure));
QOR_SIGNATURE(dev_port_if_Read, int32_t (*)(dev_port_if_device_structure, void *, uint32_t));
QOR_SIGNATURE(dev_port_if_Write,
              int32_t (*)(dev_port_if_device_structure, const void *, uint32_t));
QOR_SIGNATURE(dev_port_if_GetState,
              void (*)(dev_port_if_device_structure, dev_port_if_state_structure *,
                       dev_port_if_state_structure *));
// Containers.
QOR_SIGNATURE(ZU_List_Create,
              ZU_List_Type (*)(uint32_t, uint32_t, uint32_t, uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_List_Add_By_Priority, void *(*)(ZU_List_Type, uint32_t, void *, uint32_t));
QOR_SIGNATURE(ZU_List_Add_Before, void *(*)(void *, void *));
QOR_SIGNATURE(ZU_List_Count, uint32_t (*)(ZU_List_Type, uint32_t));
QOR_SIGNATURE(ZU_HashTable_Create, ZU_HashTable_Type (*)(uint32_t, uint32_t, uint32_t, uint32_t,
                                                         uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_HashTable_Insert, void *(*)(ZU_HashTable_Type, void *, const void *));
QOR_SIGNATURE(ZU_HashTable_Clear, ZU_Status (*)(ZU_HashTable_Type));
QOR_SIGNATURE(ZU_Tree_Create,
              ZU_Tree_Type (*)(uint32_t, uint32_t, uint32_t, uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_Tree_Remove_From_Key, void *(*)(ZU_Tree_Type, const void *));
QOR_SIGNATURE(ZU_collection_Initialize,
              ZU_collection *(*)(void *, uint16_t, uint16_t, uint16_t));
// Two interfaces differ just by the case of one letter. ZU_collection_Get works on a record in
// caller memory and returns the item pointer directly; ZU_Collection_Get below takes a handle,
// returns a status and writes the pointer through its last argument. Confusing them changes what
// the return value means.
QOR_SIGNATURE(ZU_collection_Get, void *(*)(ZU_collection *, uint16_t));
QOR_SIGNATURE(ZU_Collection_Create,
              ZU_Collection_Type (*)(uint16_t, uint16_t, uint16_t, uint16_t, ZU_Status *));
QOR_SIGNATURE(ZU_Collection_Get, ZU_Status (*)(ZU_Collection_Type, uint16_t, void **));
QOR_SIGNATURE(ZU_Collection_Maximum_Count, ZU_Status (*)(ZU_Collection_Type, uint16_t *));
// Counts and results are 16-bit, in step with the two-byte fields of the ZU_Sequence record pinned
// further down. Widening a parameter here without the record would let a caller pass a count that
// the record cannot hold, such as 65536.
QOR_SIGNATURE(ZU_Sequence_Put, uint16_t (*)(ZU_Sequence *, const void *, uint16_t));
QOR_SIGNATURE(ZU_Sequence_Add_Items, uint16_t (*)(ZU_Sequence *, const void *, uint16_t));
QOR_SIGNATURE(ZU_String_Add_String, uint16_t (*)(ZU_String *, const char *));
QOR_SIGNATURE(ZU_String_Get, char *(*)(ZU_String *));
QOR_SIGNATURE(ZU_Stack_Create_Ex, ZU_Stack_Type (*)(uint32_t, uint16_t, uint16_t, ZU_Status *));
QOR_SIGNATURE(ZU_Stack_Initialize, ZU_Stack_Type (*)(void *, uint32_t, uint16_t, uint16_t));
QOR_SIGNATURE(ZU_Stack_Pop, ZU_Status (*)(ZU_Stack_Type, void *));
QOR_SIGNATURE(ZU_Message_Store_Create,
              ZU_Message_Store_Type (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                        ZU_Message_Store_Compare, ZU_Message_Store_Notify,
                                        void *, ZU_Status *));
QOR_SIGNATURE(ZU_FIFO_Create, ZU_FIFO_Type (*)(uint32_t, uint32_t, uint32_t, ZU_Status *));
QOR_SIGNATURE(ZU_FIFO_Delete, ZU_Status (*)(ZU_FIFO_Type));
QOR_SIGNATURE(ZU_FIFO_Clear, ZU_Status (*)(ZU_FIFO_Type));
QOR_SIGNATURE(ZU_FIFO_Add_Bytes, ZU_Status (*)(ZU_FIFO_Type, const void *, uint32_t));
QOR_SIGNATURE(ZU_FIFO_Add, ZU_Status (*)(ZU_FIFO_Type, const void *));
QOR_SIGNATURE(ZU_FIFO_Get_Bytes, ZU_Status (*)(ZU_FIFO_Type, void *, uint32_t, uint32_t *));
QOR_SIGNATURE(ZU_FIFO_Get, ZU_Status (*)(ZU_FIFO_Type, void *));
QOR_SIGNATURE(ZU_FIFO_Count, uint32_t (*)(ZU_FIFO_Type));
// The handle is a plain pointer to the public record, not an opaque type. Callers that own a
// ZU_FIFO can pass its address to the functions above, which is why the record's fields are pinned
// as well.
static_assert(std::is_same_v<ZU_FIFO_Type, ZU_FIFO *>);
QOR_SIGNATURE(ZU_Message_Store_Read_Message,
              ZU_Status (*)(ZU_Message_Store_Type, void *, uint32_t, uint32_t *, void *));
QOR_SIGNATURE(ZU_Message_Store_Access_Message,
              ZU_Status (*)(ZU_Message_Store_Type, void **, uint32_t *, void **));
QOR_SIGNATURE(ZU_Message_Store_Count, uint32_t (*)(ZU_Message_Store_Type, ZU_Status *));
QOR_SIGNATURE(message_store_compare_less, int32_t (*)(const void *, const void *));
// This is the same type just checked for message_store_compare_less, so that function can be given
// to ZU_Message_Store_Create as its comparison. The two checks must be changed together, or the
// ready-made comparison stops fitting.
static_assert(std::is_same_v<ZU_Message_Store_Compare, int32_t (*)(const void *, const void *)>);
static_assert(std::is_same_v<ZU_Message_Store_Notify,
                             void (*)(ZU_Message_Store_Type, void *, void *, void *)>);

#if QOR_OLDER_EDITION
// Raw-device binding, its stack and the decoupling readers.
QOR_SIGNATURE(zu_get_media_binding_xrd, const zu_router_protocol_operations_structure *(*)());
QOR_SIGNATURE(configure_raw_buffer_pools_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(configure_raw_router_protocol_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(configure_raw_adapter_protocol_params, int32_t (*)(const config_database *));
// Besides the database this function takes a pointer to a definition set that is not const, so it
// may write to it. The layouts of that set and of the records beneath it are pinned in the next
// older-edition block.
QOR_SIGNATURE(configure_raw_media_binding_params,
              int32_t (*)(const config_database *, xrd_message_definition_set *));
QOR_SIGNATURE(raw_media_binding_configure, ZU_Router_Protocol_Type (*)(ZU_Router_Type));
QOR_SIGNATURE(raw_media_binding_shutdown, int32_t (*)());
QOR_SIGNATURE(configure_udpf_decoupler_protocol_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(configure_serial_decoupler_protocol_params, int32_t (*)(const config_database *));
QOR_SIGNATURE(configure_mqf_decoupler_protocol_params, int32_t (*)(const config_database *));
#endif

#undef QOR_SIGNATURE

#if QOR_OLDER_EDITION
// Raw-device message definitions and the binding's record (the older
// edition is built for x86-64 only).
static_assert(sizeof(void *) == 8);
static_assert(sizeof(xrd_field_value) == 8);
static_assert(offsetof(xrd_field_definition, type) == 4);
static_assert(offsetof(xrd_field_definition, size) == 8);
static_assert(offsetof(xrd_field_definition, start_byte) == 12);
static_assert(offsetof(xrd_field_definition, end_byte) == 16);
static_assert(offsetof(xrd_field_definition, flags) == 20);
// Six four-byte steps, from 0 to 20, come before this member. They end at 24, which is a multiple
// of 8, so the eight-byte value needs no padding in front of it, and 24 + 8 gives the full size of
// 32.
static_assert(offsetof(xrd_field_definition, fixed_value) == 24);
static_assert(sizeof(xrd_field_definition) == 32);
static_assert(offsetof(xrd_message_parameter, value) == 32);
// The value takes the last four bytes, 32 to 35. As 36 is not a multiple of 8, neighbouring
// entries in an array start at 0, 36, 72 and so on. A new member with eight-byte alignment would
// both enlarge the record and change that step.
static_assert(sizeof(xrd_message_parameter) == 36);
static_assert(offsetof(xrd_message_entry, domain) == 4);
static_assert(offsetof(xrd_message_entry, parameter_count) == 8);
// A pointer after a four-byte count has to move to the next multiple of 8: the count at 8 ends at
// 12, and the pointer starts at 16. The same step occurs from field_count at 24 to fields at 32,
// which ends the record at 40. Swapping a count with its pointer would shift both offsets.
static_assert(offsetof(xrd_message_entry, parameters) == 16);
static_assert(offsetof(xrd_message_entry, field_count) == 24);
static_assert(offsetof(xrd_message_entry, fields) == 32);
static_assert(sizeof(xrd_message_entry) == 40);
static_assert(offsetof(xrd_message_group, entry_count) == 8);
static_assert(offsetof(xrd_message_group, entries) == 16);
static_assert(sizeof(xrd_message_group) == 24);
static_assert(offsetof(xrd_frame_definition, minimum_length) == 4);
static_assert(offsetof(xrd_frame_definition, byte_swap) == 8);
static_assert(offsetof(xrd_frame_definition, fixed_layout) == 12);
static_assert(offsetof(xrd_frame_definition, delimiter) == 16);
static_assert(offsetof(xrd_frame_definition, device_kind) == 20);
static_assert(offsetof(xrd_frame_definition, start_byte_count) == 24);
static_assert(offsetof(xrd_frame_definition, start_byte_1) == 28);
static_assert(offsetof(xrd_frame_definition, start_byte_2) == 32);
static_assert(offsetof(xrd_frame_definition, length_field_size) == 36);
static_assert(offsetof(xrd_frame_definition, length_field_offset) == 40);
static_assert(offsetof(xrd_frame_definition, length_multiplier) == 44);
static_assert(offsetof(xrd_frame_definition, fixed_length_byte_count) == 48);
// This field covers eight bytes, since copy_fields follows at 60, while its neighbours advance by
// four. Its start at 52 is not a multiple of 8, so turning it into an ordinary 64-bit integer
// would move it to 56 and shift everything after it.
static_assert(offsetof(xrd_frame_definition, fixed_length_value) == 52);
static_assert(offsetof(xrd_frame_definition, copy_fields) == 60);
static_assert(offsetof(xrd_frame_definition, end_byte_count) == 64);
static_assert(offsetof(xrd_frame_definition, end_byte_1) == 68);
static_assert(offsetof(xrd_frame_definition, end_byte_2) == 72);
static_assert(offsetof(xrd_frame_definition, crc_size) == 76);
static_assert(offsetof(xrd_frame_definition, crc_field_offset) == 80);
static_assert(offsetof(xrd_frame_definition, crc_mode) == 84);
// The initial value and the polynomial take eight bytes each: 88 to 95 and 96 to 103. Both starts
// are multiples of 8, so no padding arises. Shortening either to four bytes would move the fields
// behind it.
static_assert(offsetof(xrd_frame_definition, crc_initial_value) == 88);
static_assert(offsetof(xrd_frame_definition, crc_polynomial) == 96);
static_assert(offsetof(xrd_frame_definition, crc_width_class) == 104);
static_assert(offsetof(xrd_frame_definition, message_group_count) == 108);
static_assert(offsetof(xrd_frame_definition, message_groups) == 112);
static_assert(sizeof(xrd_frame_definition) == 120);
static_assert(offsetof(xrd_message_definition_set, read_size) == 4);
static_assert(offsetof(xrd_message_definition_set, definitions) == 8);
static_assert(sizeof(xrd_message_definition_set) == 16);
static_assert(offsetof(raw_media_binding_configuration_structure, RECV_THREAD) == 8);
// The thread settings occupy bytes 8 to 31, so this offset also moves when a field is added to
// that nested record. The four words from 32 to 47 then bring MESSAGE_DEFINITIONS to 48, and its
// eight bytes end the record at 56.
static_assert(offsetof(raw_media_binding_configuration_structure, RXTIMEOUT) == 32);
static_assert(offsetof(raw_media_binding_configuration_structure, TXTIMEOUT) == 36);
static_assert(offsetof(raw_media_binding_configuration_structure, DISPLAY_DEBUG_SEND) == 40);
static_assert(offsetof(raw_media_binding_configuration_structure, DISPLAY_DEBUG_RECV) == 44);
static_assert(offsetof(raw_media_binding_configuration_structure, MESSAGE_DEFINITIONS) == 48);
static_assert(sizeof(raw_media_binding_configuration_structure) == 56);
#endif

// Wire records: sizes and offsets are the same on every host.
static_assert(sizeof(zu_message_stream_header_structure) == 40);
static_assert(offsetof(zu_message_stream_header_structure, data_size) == 4);
static_assert(offsetof(zu_message_stream_header_structure, payload_size) == 8);
static_assert(offsetof(zu_message_stream_header_structure, source_node) == 12);
// The signature size and the domain share one four-byte word, at 16 and 18. They are two bytes
// each, so neither can carry more than 65535, and widening one would displace the label at 20.
static_assert(offsetof(zu_message_stream_header_structure, signature_size) == 16);
static_assert(offsetof(zu_message_stream_header_structure, domain) == 18);
static_assert(offsetof(zu_message_stream_header_structure, label) == 20);
static_assert(offsetof(zu_message_stream_header_structure, priority) == 24);
static_assert(offsetof(zu_message_stream_header_structure, transmit_fraction) == 28);
// The fraction stands before the seconds so that the seconds start at 32, a multiple of 8. They
// fill bytes 32 to 39 and end the header at 40 without padding on any host. In the opposite order
// the seconds would start at 28, and compilers would differ on padding.
static_assert(offsetof(zu_message_stream_header_structure, transmit_seconds) == 32);
static_assert(sizeof(zu_router_message_header_structure) == 8);
static_assert(sizeof(zu_router_registration_entry_structure) == 8);
// The last pinned field starts at 12 and has the four bytes that remain up to 16. The message type
// and the header length are two bytes each, at 8 and 10. The first eight bytes are checked here
// through the offset of message_type, not field by field.
static_assert(sizeof(decoupling_header) == 16);
static_assert(offsetof(decoupling_header, message_type) == 8);
static_assert(offsetof(decoupling_header, header_length) == 10);
static_assert(offsetof(decoupling_header, message_size) == 12);
static_assert(sizeof(port_Socket_Address) == 16);

// Configuration records filled by applications field by field.
static_assert(sizeof(zu_router_database_configuration_structure) == 32);
static_assert(offsetof(zu_router_database_configuration_structure, MAXIMUM_NUMBER_LABELS) == 24);
// The last field takes bytes 28 to 31 and so ends the record at its pinned size of 32. The fields
// before offset 24 are not checked by name, so a swap among them would not show up here.
static_assert(offsetof(zu_router_database_configuration_structure,
                       MAXIMUM_REGISTRATIONS_PER_STACK) == 28);
static_assert(sizeof(NumRepresentation) == 16);

// Public records whose field order callers rely on.
static_assert(offsetof(thread_spec, name) == 0);
static_assert(offsetof(thread_spec, stack_size) == sizeof(void *));
static_assert(offsetof(thread_spec, priority) == sizeof(void *) + 4);
// The offset is 16 with 8-byte pointers and 12 with 4-byte pointers. It is a multiple of the
// pointer width in both cases, so even a pointer-width mask follows the two four-byte fields
// without a gap. This record is embedded in many configuration records below, whose offsets move
// when it changes.
static_assert(offsetof(thread_spec, affinity_mask) == sizeof(void *) + 8);
static_assert(offsetof(ZU_Endpoint_Statistics_Struct, largest_payload) == 12);
static_assert(offsetof(zu_router_configuration_structure, NODE_ID) == 16);
static_assert(offsetof(avl_tree_node, balance) == 3 * sizeof(void *));
static_assert(offsetof(zu_dlist, number_of_items) == 2 * sizeof(void *));
// The random generator's area of the platform source, then its operations.
constexpr size_t kRandomOperations = (2 * sizeof(void *) + 10 + 64 + sizeof(void *) - 1) /
                                     sizeof(void *) * sizeof(void *);
static_assert(offsetof(struct port_Random_Source, list_prev) == sizeof(void *));
static_assert(offsetof(struct port_Random_Source, countdown) == 2 * sizeof(void *));
static_assert(offsetof(struct port_Random_Source, pool_index) == 2 * sizeof(void *) + 4);
static_assert(offsetof(struct port_Random_Source, source_number) == 2 * sizeof(void *) + 6);
// The fill level has two bytes, +7 and +8, and starts at an odd distance from the aligned start of
// the countdown. An ordinary uint16_t would be moved to +8 by the compiler, which would push
// last_length and the sample further back.
static_assert(offsetof(struct port_Random_Source, sample_fill) == 2 * sizeof(void *) + 7);
static_assert(offsetof(struct port_Random_Source, last_length) == 2 * sizeof(void *) + 9);
static_assert(offsetof(struct port_Random_Source, sample) == 2 * sizeof(void *) + 10);
// The sample starts at +10 and is followed by 64 bytes, after which the function pointers need
// alignment. With 8-byte pointers 16 + 10 + 64 = 90 is rounded up to 96; with 4-byte pointers 8 +
// 10 + 64 = 82 becomes 84. Resizing the sample therefore moves all three operations and the poll
// interval.
static_assert(offsetof(struct port_Random_Source, open) == kRandomOperations);
static_assert(offsetof(struct port_Random_Source, close) == kRandomOperations + sizeof(void *));
static_assert(offsetof(struct port_Random_Source, gather) ==
              kRandomOperations + 2 * sizeof(void *));
static_assert(offsetof(struct port_Random_Source, poll_interval) ==
              kRandomOperations + 3 * sizeof(void *));

// Records of the basic registration layer and the queue module.
constexpr size_t kThreadSpecAlign = alignof(thread_spec);
// Rounds an offset up to the next place where a thread_spec may start. Adding the alignment less
// one before the integer division makes exact multiples stay put: with an alignment of 8,
// aligned(10) is 17 / 8 * 8 = 16, and aligned(16) is 23 / 8 * 8 = 16.
constexpr size_t aligned(size_t offset) {
  return (offset + kThreadSpecAlign - 1) / kThreadSpecAlign * kThreadSpecAlign;
}
static_assert(offsetof(zu_router_protocol_basic_registration_configuration_structure,
                       ping_rate) == 4);
static_assert(offsetof(zu_router_protocol_basic_registration_configuration_structure,
                       ping_timeout) == 8);
// The timeout at 8 is two bytes long and ends at 10. The thread settings then start at 16 where
// their alignment is 8, or at 12 where it is 4, so the padding before them depends on the host.
static_assert(offsetof(zu_router_protocol_basic_registration_configuration_structure,
                       ping_thread) == aligned(10));
static_assert(offsetof(zu_media_binding_udp_socket_configuration_structure, ports_to_try) == 2);
static_assert(offsetof(zu_media_binding_udp_socket_configuration_structure, gossip) == 4);
static_assert(offsetof(zu_media_binding_udp_socket_configuration_structure, address_count) == 8);
// The same rounding is written out for a pointer, since aligned() uses the alignment of
// thread_spec. From 12, an 8-byte pointer moves to 16 (19 / 8 * 8), while a 4-byte pointer stays
// at 12 (15 / 4 * 4).
static_assert(offsetof(zu_media_binding_udp_socket_configuration_structure, addresses) ==
              (12 + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *));
#if !QOR_OLDER_EDITION
// The comparison is spelled out because QOR_SIGNATURE has already been undefined at this point. It
// checks the same thing in the same way and applies to one edition.
static_assert(std::is_same_v<decltype(&zu_get_media_binding_udp_socket),
                             const zu_router_protocol_operations_structure *(*)()>);
#endif
static_assert(offsetof(zu_router_protocol_fifo_configuration_structure, up_ring_size) == 4);
static_assert(offsetof(zu_router_protocol_fifo_configuration_structure, second_extra_size) == 12);
static_assert(offsetof(zu_router_protocol_fifo_configuration_structure, down_worker) == aligned(16));
// The second settings record follows the first without padding, because sizeof is always a
// multiple of the type's alignment. The downward worker comes first, although the ring size named
// for the upward direction sits near the start of the record.
static_assert(offsetof(zu_router_protocol_fifo_configuration_structure, up_worker) ==
              aligned(16) + sizeof(thread_spec));
static_assert(offsetof(zu_router_protocol_queue_configuration_structure, up_enabled) == 1);
// Two one-byte fields come first, so the settings start at the first aligned offset after 2: 8 for
// an alignment of 8, and 4 for an alignment of 4. More one-byte fields could hide in that padding
// without moving the workers, so the offset alone does not reveal such an addition.
static_assert(offsetof(zu_router_protocol_queue_configuration_structure, down_worker) ==
              aligned(2));
static_assert(offsetof(zu_router_protocol_queue_configuration_structure, up_worker) ==
              aligned(2) + sizeof(thread_spec));

// Container records in caller memory: callers size that memory from them.
static_assert(sizeof(ZU_collection) == 8 + 2 * sizeof(void *));
// The magic has two bytes, so its value must fit 16 bits; the constant tested at the end, 22950,
// does. Four such fields make 8 bytes, which suits both pointer widths, and the two pointers bring
// the total to 24 or 16 bytes.
static_assert(offsetof(ZU_collection, magic) == 0);
static_assert(offsetof(ZU_collection, item_size) == 2);
static_assert(offsetof(ZU_collection, count) == 4);
static_assert(offsetof(ZU_collection, maximum_count) == 6);
static_assert(offsetof(ZU_collection, user_data) == 8);
static_assert(offsetof(ZU_collection, items) == 8 + sizeof(void *));
// Four two-byte fields make up the record, with no pointer, so it has the same size on each host.
// Memory for the items is not reachable through a stored address, which is why the caller has to
// provide it together with the record.
static_assert(sizeof(ZU_Sequence) == 8);
static_assert(offsetof(ZU_Sequence, count) == 0);
static_assert(offsetof(ZU_Sequence, item_size) == 2);
static_assert(offsetof(ZU_Sequence, maximum_count) == 4);
static_assert(offsetof(ZU_Sequence, reserved) == 6);  // where a string's characters start
static_assert(std::is_same_v<ZU_String, ZU_Sequence>);
// Two words and four 16-bit fields fill the first 16 bytes, and the four ring pointers follow
// without padding. A caller needs 48 bytes for the record with 8-byte pointers and 32 with 4-byte
// pointers. Depth and element size have the same 16-bit width as the parameters of
// ZU_Stack_Initialize.
static_assert(sizeof(ZU_Stack) == 16 + 4 * sizeof(void *));
static_assert(offsetof(ZU_Stack, magic) == 0);
static_assert(offsetof(ZU_Stack, element_type) == 4);
static_assert(offsetof(ZU_Stack, allocated) == 8);
static_assert(offsetof(ZU_Stack, depth) == 10);
static_assert(offsetof(ZU_Stack, count) == 12);
static_assert(offsetof(ZU_Stack, element_size) == 14);
static_assert(offsetof(ZU_Stack, ring_start) == 16);
static_assert(offsetof(ZU_Stack, ring_last) == 16 + sizeof(void *));
static_assert(offsetof(ZU_Stack, top) == 16 + 2 * sizeof(void *));
static_assert(offsetof(ZU_Stack, bottom) == 16 + 3 * sizeof(void *));
// The item FIFO's record: eight words, then the ring's address.
static_assert(sizeof(ZU_FIFO) == (sizeof(void *) == 8 ? 40 : 36));
// The eight words end at 32, a multiple of 8, so the ring address starts there on both kinds of
// host. Hence just the final pointer makes the size differ: 32 + 8 = 40 or 32 + 4 = 36. Adding one
// more word would introduce padding on 64-bit hosts.
static_assert(offsetof(ZU_FIFO, magic) == 0);
static_assert(offsetof(ZU_FIFO, item_size) == 4);
static_assert(offsetof(ZU_FIFO, ring_size) == 8);
static_assert(offsetof(ZU_FIFO, write_index) == 12);
static_assert(offsetof(ZU_FIFO, read_index) == 16);
static_assert(offsetof(ZU_FIFO, reserved) == 20);
static_assert(offsetof(ZU_FIFO, bytes_held) == 24);
static_assert(offsetof(ZU_FIFO, overwrite) == 28);
static_assert(offsetof(ZU_FIFO, ring) == 32);
// The fragmentation record: twenty words, then the receive and the send
// thread's settings.
static_assert(offsetof(fragmentation_configuration_structure, display_debug_frag_recv_summary) ==
              8 * 4);
// Offsets are written as the word's index times four. Word 9 is not named in a check, but it must
// exist, because words 8 and 10 are both fixed. When a setting is inserted, each factor after it
// has to be raised by one, and so do the 20s below.
static_assert(offsetof(fragmentation_configuration_structure, debug_recv_frag_count) == 10 * 4);
static_assert(offsetof(fragmentation_configuration_structure, max_message_size) == 11 * 4);
static_assert(offsetof(fragmentation_configuration_structure, mtu_size) == 12 * 4);
static_assert(offsetof(fragmentation_configuration_structure, header_size_select) == 13 * 4);
static_assert(offsetof(fragmentation_configuration_structure, send_message_queue_size) == 14 * 4);
static_assert(offsetof(fragmentation_configuration_structure, send_fragment_queue_size) ==
              15 * 4);
static_assert(offsetof(fragmentation_configuration_structure, recv_message_queue_size) == 16 * 4);
static_assert(offsetof(fragmentation_configuration_structure, recv_fragment_queue_size) ==
              17 * 4);
static_assert(offsetof(fragmentation_configuration_structure, recv_timeout) == 18 * 4);
static_assert(offsetof(fragmentation_configuration_structure, send_timeout) == 19 * 4);
// The twenty words end at 80, which is divisible by 4 and by 8, so no padding precedes the first
// settings record. With a thread_spec of 24 bytes the second starts at 104 and the whole record
// measures 128.
static_assert(offsetof(fragmentation_configuration_structure, recv_thread) == 20 * 4);
static_assert(offsetof(fragmentation_configuration_structure, send_thread) ==
              20 * 4 + sizeof(thread_spec));
static_assert(sizeof(fragmentation_configuration_structure) == 20 * 4 + 2 * sizeof(thread_spec));
#if QOR_OLDER_EDITION
// The table holds seven pointers' worth of entries in this edition and nine in the other. A table
// that is initialised by position must match the edition it is built for. The size says nothing
// about the order of the entries.
static_assert(sizeof(zu_router_protocol_operations_structure) == 7 * sizeof(void *));
#else
static_assert(sizeof(zu_router_protocol_operations_structure) == 9 * sizeof(void *));
#endif
static_assert(sizeof(zu_router_buffer_operations_structure) == 7 * sizeof(void *));

// Binding configuration records, fields in their published order.
constexpr size_t kWord = sizeof(void *);
// This overload takes the alignment as an argument, while the one above is tied to thread_spec. It
// is needed for pointers as well as thread settings. The alignment must not be zero, as it is used
// as a divisor.
constexpr size_t aligned(size_t offset, size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}
static_assert(offsetof(serial_media_binding_configuration_structure, BAUD_RATE) == kWord);
static_assert(offsetof(serial_media_binding_configuration_structure, RECV_PROCESSING_DELAY) ==
              kWord + 20);
static_assert(offsetof(serial_media_binding_configuration_structure, DISPLAY_DEBUG_RECV_BUFFER) ==
              kWord + 48);
// With 8-byte pointers the plain fields end at 8 + 52 = 60, and the settings start at 64. With
// 4-byte pointers and an alignment of 4 they end at 56, which needs no rounding.
static_assert(offsetof(serial_media_binding_configuration_structure, RECV_THREAD) ==
              aligned(kWord + 52, alignof(thread_spec)));
static_assert(offsetof(serial_media_binding_configuration_structure, FRAME_THREAD) ==
              offsetof(serial_media_binding_configuration_structure, RECV_THREAD) +
                  sizeof(thread_spec));
static_assert(offsetof(tcp_media_binding_configuration_structure, NUM_PORTS) == 2);
static_assert(offsetof(tcp_media_binding_configuration_structure, NUM_DYNAMIC_NODES) == 4);
static_assert(offsetof(tcp_media_binding_configuration_structure, SERVER_ADDRESS) == 8);
static_assert(offsetof(tcp_media_binding_configuration_structure, SERVER_CONNECT_RATE) ==
              8 + kWord + 40);
// The connect rate is four bytes long, so the callback follows at the next pointer boundary. For
// 8-byte pointers 8 + 8 + 44 = 60 becomes 64; for 4-byte pointers 8 + 4 + 44 = 56 is already
// aligned.
static_assert(offsetof(tcp_media_binding_configuration_structure, socket_event_callback) ==
              aligned(8 + kWord + 44, kWord));
// Four pointer-width slots, the callback being the first, lie before the receive settings. With
// 8-byte pointers that is 64 + 32 = 96. Deriving the offset from the callback's keeps one
// correction sufficient if the fields before it change.
static_assert(offsetof(tcp_media_binding_configuration_structure, RECV_THREAD) ==
              offsetof(tcp_media_binding_configuration_structure, socket_event_callback) +
                  4 * kWord);
static_assert(offsetof(tcp_media_binding_configuration_structure, CONNECT_TIMEOUT_MSECONDS) ==
              offsetof(tcp_media_binding_configuration_structure, RECV_THREAD) +
                  sizeof(thread_spec));
// The TCP binding's hook records: six pointer-width words each, fourteen
// socket slots, a size word and seven plug-in functions.
static_assert(sizeof(tcp_binding_plugin_parameters) == 6 * kWord);
static_assert(offsetof(tcp_binding_plugin_parameters, frame) == 2 * kWord);
static_assert(offsetof(tcp_binding_plugin_parameters, flag) == 5 * kWord);
static_assert(sizeof(tcp_binding_plugin_context) == 6 * kWord);
static_assert(offsetof(tcp_binding_plugin_context, transmit) == 3 * kWord);
static_assert(offsetof(tcp_binding_plugin_context, top) == 5 * kWord);
static_assert(sizeof(tcp_binding_socket_hooks) == 14 * kWord);
// Index 13 is the last of the fourteen slots, so together with the size this fixes poll as the
// final hook. A hook appended after it changes the size, and one inserted before it changes this
// offset.
static_assert(offsetof(tcp_binding_socket_hooks, poll) == 13 * kWord);
// The size word at the start takes a whole pointer width, including padding on a 64-bit host,
// because a function pointer follows it. One such slot and seven functions add up to the eight
// words checked next.
static_assert(offsetof(tcp_binding_message_plugin, start) == kWord);
static_assert(sizeof(tcp_binding_message_plugin) == 8 * kWord);
static_assert(sizeof(tcp_binding_poll_entry) == 8);
// Naming a data member without an object is allowed inside decltype. The result is the member's
// declared type, an ordinary function pointer, and not a pointer to a member.
static_assert(std::is_same_v<decltype(tcp_binding_socket_hooks::poll),
                             int32_t (*)(void *, tcp_binding_poll_entry *, uint32_t, int32_t)>);
static_assert(std::is_same_v<tcp_binding_socket_event_callback,
                             void (*)(port_Socket_Type *, uint32_t)>);
static_assert(offsetof(mq_media_binding_configuration_structure, REMOTE_FILE_NAME) == kWord);
static_assert(offsetof(mq_media_binding_configuration_structure, MTU_SIZE) == 2 * kWord + 8);
static_assert(offsetof(mq_media_binding_configuration_structure, RECV_THREAD) ==
              aligned(2 * kWord + 20, alignof(thread_spec)));
static_assert(offsetof(zu_media_binding_message_queue_configuration_structure, reserved) == 2);
static_assert(offsetof(zu_media_binding_message_queue_configuration_structure,
                       maximum_message_size) == 4);
static_assert(offsetof(zu_media_binding_message_queue_configuration_structure, read_timeout) == 8);
// The name takes the 32 bytes from 12 to 43 inside the record. The receive settings therefore
// start from 44, which becomes 48 for an alignment of 8 and stays 44 for an alignment of 4. A
// longer name buffer would move them.
static_assert(offsetof(zu_media_binding_message_queue_configuration_structure, base_name) == 12);
static_assert(offsetof(zu_media_binding_message_queue_configuration_structure, receive_thread) ==
              aligned(44, alignof(thread_spec)));
constexpr size_t kPointer = sizeof(void *);
static_assert(offsetof(zu_memory_mapped_device_structure, local_type) == kPointer);
static_assert(offsetof(zu_memory_mapped_device_structure, local_stride) == kPointer + 4);
// One pointer and two four-byte fields come first: 8 + 8 = 16 or 4 + 8 = 12. Both are already
// multiples of the pointer width, so the rounding has no effect at either width and matters if a
// field is added before the address.
constexpr size_t kDeviceAddress = (kPointer + 8 + kPointer - 1) / kPointer * kPointer;
static_assert(offsetof(zu_memory_mapped_device_structure, device_address) == kDeviceAddress);
static_assert(offsetof(zu_memory_mapped_device_structure, device_type) == kDeviceAddress + kPointer);
static_assert(offsetof(zu_memory_mapped_device_structure, device_stride) ==
              kDeviceAddress + kPointer + 4);
static_assert(offsetof(zu_memory_mapped_device_structure, element_count) ==
              kDeviceAddress + kPointer + 8);
static_assert(offsetof(zu_memory_mapped_entry_structure, period) == kPointer);
static_assert(offsetof(zu_memory_mapped_entry_structure, event_mask) == kPointer + 4);
static_assert(offsetof(zu_memory_mapped_entry_structure, write_label) == kPointer + 8);
static_assert(offsetof(zu_memory_mapped_entry_structure, reply_label) == kPointer + 12);
static_assert(offsetof(zu_memory_mapped_entry_structure, read_request_label) == kPointer + 16);
static_assert(offsetof(zu_memory_mapped_entry_structure, domain) == kPointer + 20);
// The exact offset is left open and just its alignment is required, as the nested device record
// contains pointers. The following check then ties the reserved field to the end of that record,
// so a field slipped in between would be noticed.
static_assert(offsetof(zu_memory_mapped_entry_structure, device) % kPointer == 0);
static_assert(offsetof(zu_memory_mapped_entry_structure, reserved) ==
              offsetof(zu_memory_mapped_entry_structure, device) +
                  sizeof(zu_memory_mapped_device_structure));
static_assert(offsetof(zu_media_binding_memory_mapped_io_configuration_structure, domain) == 4);
static_assert(offsetof(zu_media_binding_memory_mapped_io_configuration_structure, entries) == 8);
static_assert(sizeof(dev_port_if_state_structure) == 32);
static_assert(sizeof(dev_port_if_operations_structure) == 11 * kPointer);
static_assert(offsetof(dev_port_if_device_structure, kind) == 4);
// The operations come after eight bytes, which suits both pointer widths without padding. As this
// record travels by value through the dev_port_if functions, moving a field affects their callers
// directly.
static_assert(offsetof(dev_port_if_device_structure, operations) == 8);

// The descriptor and the table are objects, so their contents are compared while the program runs.
// Comparing addresses proves that the first entry is this very object and not a copy. Callers that
// take entry 0 as the platform source depend on this order. The gather slot must hold the same
// function whose type was pinned near the top.
TEST(Interface, PlatformRandomSourceIsTheFirstSource) {
  EXPECT_EQ(port_Random_Sources[0], &port_Random_Source);
  EXPECT_EQ(port_Random_Source.poll_interval, 100u);
  EXPECT_EQ(port_Random_Source.gather, &port_Random_Gather);
}

TEST(Interface, ConstantsHaveTheirPublishedValues) {
  // Each row is widened to uint64_t so that 32-bit magic numbers, status codes and a pointer value
  // can share one loop. The name is stored as text because the constant's own name is lost once
  // its value has been taken.
  struct Constant {
    const char *name;
    uint64_t value;
    uint64_t expected;
  };
  // Braces reject a negative constant for an unsigned member as a narrowing conversion. The two
  // port_Status codes are therefore shifted by 8 and cast: a code of -5 appears as 3, and -8
  // appears as 0. The stack's failure value is a pointer, so it is turned into an integer and
  // compared with all bits set at the host's pointer width.
  const Constant constants[] = {
      {"ZU_Object_MAGIC", ZU_Object_MAGIC, 0xBEEFFACEu},
      {"ZU_COLLECTION_MAGIC", ZU_COLLECTION_MAGIC, 22950},
      {"ZU_LIST_MAXIMUM_LISTS", ZU_LIST_MAXIMUM_LISTS, 1024},
      {"ZU_LIST_FREE_ITEMS", ZU_LIST_FREE_ITEMS, 0xFFFFFFFFu},
      {"ZU_Object_NAMED_MAGIC", ZU_Object_NAMED_MAGIC, 0xFEEDBACEu},
      {"ZU_Object_ANONYMOUS_MAGIC", ZU_Object_ANONYMOUS_MAGIC, 0xDEADBEADu},
      {"ZU_Status_INVALID_PARAMETER", ZU_Status_INVALID_PARAMETER, 5},
      {"ZU_Status_TIMEOUT", ZU_Status_TIMEOUT, 14},
      {"ZU_Status_VALUE_CLAMPED", ZU_Status_VALUE_CLAMPED, 24},
      {"ZU_Status_INVALID_FORMAT_PACKET", ZU_Status_INVALID_FORMAT_PACKET, 27},
      {"ZU_Status_INVALID_HANDLE", ZU_Status_INVALID_HANDLE, 33},
      {"ZU_Status_STILL_REFERENCED", ZU_Status_STILL_REFERENCED, 43},
      {"ZU_Status_CREATED", ZU_Status_CREATED, 44},
      {"ZU_Status_WRONG_DIRECTION", ZU_Status_WRONG_DIRECTION, 55},
      {"ZU_Status_ENCRYPTED_NOT_DECRYPTED", ZU_Status_ENCRYPTED_NOT_DECRYPTED, 61},
      {"ZU_Protocol_Operation_Pending", ZU_Protocol_Operation_Pending, 62},
      {"ZU_Status_REGISTRATION_CHANGED", ZU_Status_REGISTRATION_CHANGED, 65},
      {"port_Status_NOT_CONNECTED", static_cast<uint64_t>(port_Status_NOT_CONNECTED + 8), 3},
      {"port_Status_NULL_ARGUMENT", static_cast<uint64_t>(port_Status_NULL_ARGUMENT + 8), 0},
      {"ZU_Object_ROUTER_PROTOCOL", ZU_Object_ROUTER_PROTOCOL, 9},
      {"ROUTER_LABELED_MESSAGE", ROUTER_LABELED_MESSAGE, 8},
      {"ZU_Status_INVALID_DEVICE", ZU_Status_INVALID_DEVICE, 32},
      {"DEV_PORT_IF_DEVICE_KINDS", DEV_PORT_IF_DEVICE_KINDS, 17},
      {"ZU_MEMORY_MAPPED_WRITE", ZU_MEMORY_MAPPED_WRITE, 3},
      {"ZU_MEMORY_MAPPED_EVENT_BITS", ZU_MEMORY_MAPPED_EVENT_BITS, 0x3FFFFFFF},
      {"ZU_Router_Flag_FORWARDED", ZU_Router_Flag_FORWARDED, 2},
      {"ZU_STACK_BUILD_FAILED", reinterpret_cast<uintptr_t>(ZU_STACK_BUILD_FAILED),
       static_cast<uint64_t>(~uintptr_t{0})},
      {"ZU_UDP_CONFIGURATION_SETS", ZU_UDP_CONFIGURATION_SETS, 25},
  };
  // EXPECT_EQ records a mismatch and carries on, so one run lists all the constants that differ.
  // Without the streamed name a failure would show two numbers and the same source position for
  // each row.
  for (const Constant &constant : constants)
    EXPECT_EQ(constant.value, constant.expected) << constant.name;
}

}  // namespace
